/*
 * Checks each error type's what() text, the system-text lookup, throwIfFailed and the text
 * conversions against fixed expected values, including the null and sizing rules of the
 * Windows-style steps.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTypes, WhatForms) {
  // Forms shown: the message with the system text in brackets, an unknown code as "Error: N", an
  // empty message giving the text alone, a missing message replaced by the type's default, and
  // false giving the message alone; 0x80070002 reads as Win32 code 2.
  struct Case {
    std::string what;
    std::string expected;
  } cases[] = {
      {winapi_error_exception(2, "open").what(), "open (No such file or directory)"},
      {winapi_error_exception(99999, "odd").what(), "odd (Error: 99999)"},
      {api_error_exception(7).what(), "Unknown API error (Error: 7)"},
      {com_exception(static_cast<int32_t>(0x80004005u), "M", false).what(), "M"},
      {com_exception(static_cast<int32_t>(0x80004005u), "M").what(), "M (Error: -2147467259)"},
      {com_exception(static_cast<int32_t>(0x80070002u), "M").what(), "M (No such file or directory)"},
      {winapi_error_exception(2, "").what(), "No such file or directory"},
      {winapi_error_exception(2).what(), "Windows error occurred (No such file or directory)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.what, c.expected);
}

TEST(ErrorTypes, WhatIsBuiltOnceAndCopied) {
  winapi_error_exception e(13, "x");
  const char* first = e.what();
  // Equal pointers show that the text is built by the first what() and then reused.
  EXPECT_EQ(first, e.what());
  winapi_error_exception copy = e;
  EXPECT_STREQ(copy.what(), first);
  EXPECT_EQ(copy.code(), 13);
}

TEST(ErrorTypes, SystemTextOfUnknownCodeIsEmpty) {
  EXPECT_EQ(systemErrorText(99999), L"");
  EXPECT_EQ(systemErrorTextNarrow(2), "No such file or directory");
}

TEST(ErrorTypes, ThrowIfFailed) {
  // 1 is S_FALSE, a success, so nothing is thrown.
  EXPECT_NO_THROW(throwIfFailed(1, "ok"));
  try {
    throwIfFailed(kE_INVALIDARG, std::string("bad"));
    FAIL();
  } catch (const com_exception& e) {
    EXPECT_EQ(e.hresult(), kE_INVALIDARG);
  }
}

TEST(TextConversion, WideAndNarrow) {
  EXPECT_EQ(toWideString("", 65001), L"");
  EXPECT_EQ(toWideString("Привет", 65001), L"Привет");
  EXPECT_EQ(toWideString("a\xff" "b", 0), L"a\xFFFD" L"b");  // replaced, not fatal
  EXPECT_EQ(toWideString("\xcf\xf0\xe8", 1251), L"При");
  EXPECT_EQ(toNarrow(L"При", 1251), "\xcf\xf0\xe8");
  // The second character has no mapping in code page 1251 and becomes '?'.
  EXPECT_EQ(toNarrow(L"a\x4e2d", 1251), "a?");
  EXPECT_EQ(toNarrowString(std::wstring(L"\U0001F600")), "\xF0\x9F\x98\x80");
  try {
    toWideString(nullptr, 0);
    FAIL();
  } catch (const com_exception& e) {
    EXPECT_EQ(e.hresult(), kE_INVALIDARG);
    EXPECT_EQ(std::string(e.what()).rfind("String conversion failed", 0), 0u);
  }
  EXPECT_THROW(toWide("x", 424242), com_exception);
}

TEST(TextConversion, WindowsStyleSteps) {
  int needed = 0;
  // A null output asks for the size: 4 counts the three characters and the terminating NUL.
  EXPECT_EQ(multiByteToWide("abc", nullptr, 0, &needed, 0), kS_FALSE);
  EXPECT_EQ(needed, 4);
  // Asking for the size with nowhere to put it is an invalid argument.
  EXPECT_EQ(multiByteToWide("abc", nullptr, 0, nullptr, 0), kE_INVALIDARG);
  wchar_t out[4];
  int written = 0;
  EXPECT_EQ(multiByteToWide("abc", out, 4, &written, 0), kS_OK);
  EXPECT_EQ(written, 4);
  EXPECT_STREQ(out, L"abc");

  EXPECT_EQ(toWideCoTaskMem("x", nullptr), kE_POINTER);
  wchar_t* wide = reinterpret_cast<wchar_t*>(1);
  // On failure the output pointer is set to null, replacing the sentinel 1.
  EXPECT_EQ(toWideCoTaskMem(nullptr, &wide), kE_INVALIDARG);
  EXPECT_EQ(wide, nullptr);
  EXPECT_EQ(toWideCoTaskMem("ok", &wide), kS_OK);
  EXPECT_STREQ(wide, L"ok");
  taskMemFree(wide);
  char* narrow = nullptr;
  EXPECT_EQ(toNarrowCoTaskMem(L"ok", &narrow), kS_OK);
  EXPECT_STREQ(narrow, "ok");
  taskMemFree(narrow);
}

}  // namespace
