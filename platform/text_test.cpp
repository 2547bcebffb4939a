/*
 * Checks the text conversions, including round trips, replacement of bad input and code pages. It
 * also checks the CR LF text stream with its writer lock, the clock, and the error helpers. Each
 * test calls the public functions and compares the results with fixed expected values.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/text_file.h"
#include "tests/support/test_support.h"

namespace {

TEST(Text, Utf8AndUtf16RoundTrips) {
  // Covers empty, ASCII, Cyrillic with a symbol, and a character outside the BMP; the last forces
  // a surrogate pair and four-byte UTF-8.
  const std::wstring samples[] = {L"", L"abc", L"Камера №1", L"\U0001F600 x"};
  for (const auto& s : samples) {
    EXPECT_EQ(platform::utf8ToWide(platform::wideToUtf8(s)), s);
    EXPECT_EQ(platform::utf16ToWide(platform::wideToUtf16(s)), s);
    EXPECT_EQ(platform::utf16BytesToWide(platform::wideToUtf16Bytes(s, false)), s);
  }
  EXPECT_EQ(platform::wideToUtf16(L"\U0001F600").size(), 2u);  // a surrogate pair
  // The digit and then the added NUL unit, each written as two little-endian bytes.
  EXPECT_EQ(platform::wideToUtf16Bytes(L"3", true), std::string("3\0\0\0", 4));
}

TEST(Text, InvalidInputIsReplaced) {
  struct Case {
    std::string bytes;
    std::wstring expected;
  } cases[] = {
      {"a\xff", L"a\xFFFD"},
      {"\xc3", L"\xFFFD"},               // cut sequence
      {"\xc0\xaf", L"\xFFFD\xFFFD"},     // overlong
      {"\xed\xa0\x80", L"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8ToWide(c.bytes), c.expected);
  // A high surrogate with nothing after it.
  EXPECT_EQ(platform::utf16ToWide(std::u16string(1, u'\xD800')), L"\xFFFD");
}

TEST(Text, CodePages) {
  EXPECT_EQ(*platform::toWide("\xcf\xf0\xe8", 1251), L"При");
  EXPECT_EQ(*platform::fromWide(L"При", 1251), "\xcf\xf0\xe8");
  // 424242 maps to a name iconv does not know, so iconv_open fails and toWide returns nullopt.
  EXPECT_FALSE(platform::toWide("x", 424242).has_value());
  EXPECT_TRUE(platform::equalsIgnoreCase(L"VideoDebug", L"videodebug"));
  EXPECT_FALSE(platform::equalsIgnoreCase(L"Video", L"Videos"));
}

TEST(TextFile, WritesCrLfAndKeepsOtherWritersOut) {
  test_support::TempDir dir;
  const std::string path = dir.file("t.txt");
  FILE* f = platform::openTextAppendDenyWrite(path);
  ASSERT_NE(f, nullptr);
  std::fputs("a\nb\n", f);
  std::fflush(f);
  // Both LFs became CR LF, so six bytes reached the file; the position reported through the
  // stream's seek is the file offset, not the four bytes given.
  EXPECT_EQ(std::ftell(f), 6);
  // The first stream still holds the exclusive flock, so even a second open from this same process
  // is refused.
  EXPECT_EQ(platform::openTextAppendDenyWrite(path), nullptr);
  std::fclose(f);
  // Closing released the lock, and O_APPEND puts the new text after the old.
  FILE* again = platform::openTextAppendDenyWrite(path);
  ASSERT_NE(again, nullptr);
  std::fputs("c", again);
  std::fclose(again);
  EXPECT_EQ(test_support::readFile(path), "a\r\nb\r\nc");
}

TEST(Clock, FileTimeRoundTripAndDayOfWeek) {
  test_support::useTimeZone("UTC");
  // An instant just before the Unix epoch plus 250 ms, read in UTC.
  test_support::ManualClock clock(test_support::utc(1969, 12, 31, 23, 59, 59) +
                                  std::chrono::milliseconds(250));
  platform::SystemTime st = platform::getLocalTime();
  EXPECT_EQ(st.wYear, 1969);
  EXPECT_EQ(st.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(st.wMilliseconds, 250);
  platform::FileTime ft = platform::systemTimeToFileTime(st);
  platform::SystemTime back = platform::fileTimeToSystemTime(ft);
  EXPECT_EQ(back.wYear, 1969);
  EXPECT_EQ(back.wDay, 31);
  EXPECT_EQ(back.wSecond, 59);
  EXPECT_EQ(back.wMilliseconds, 250);
  EXPECT_EQ(back.wDayOfWeek, 3);
  // A time one second past the origin of file time gives exactly one second of ticks.
  EXPECT_EQ(platform::systemTimeToFileTime(platform::SystemTime{1601, 1, 0, 1, 0, 0, 1, 0}),
            platform::kFileTimeTicksPerSecond);
}

TEST(SystemError, MessagesFromTheCLibrary) {
  EXPECT_EQ(platform::systemMessage(2), "No such file or directory");
  // A code with no message gives an empty string.
  EXPECT_EQ(platform::systemMessage(99999), "");
  // Error 5 sits in the low word under facility 7 with the failure bit set, the usual
  // Win32-to-HRESULT form.
  EXPECT_EQ(platform::hresultFromWin32(5), static_cast<int32_t>(0x80070005u));
  platform::setLastError(7);
  EXPECT_EQ(platform::lastError(), 7u);
}

}  // namespace
