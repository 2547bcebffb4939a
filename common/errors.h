// The common error types and text conversions of the runtime library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// An API failure that carries an integer code. what() joins the message
// with the system's text for the code (built once, then cached).
struct api_error_exception : public std::runtime_error {
  api_error_exception(int code, const std::string& message);
  api_error_exception(int code, const char* message);
  explicit api_error_exception(int code);
  ~api_error_exception() override;

  const char* what() const noexcept override;
  // The system text for the code, or null when there is none.
  virtual const char* description(int code) const;
  int code() const { return code_; }

 protected:
  mutable std::string descriptionCache_;

 private:
  int code_;
  mutable std::string whatCache_;
};

// A "Win32 error" (errno here).
struct winapi_error_exception : public api_error_exception {
  winapi_error_exception(uint32_t code, const std::string& message);
  winapi_error_exception(uint32_t code, const char* message);
  explicit winapi_error_exception(uint32_t code);
  const char* description(int code) const override;
};

// An HRESULT.
struct com_exception : public api_error_exception {
  com_exception(int32_t hr, const std::string& message, bool lookUpSystemText);
  com_exception(int32_t hr, const char* message);
  explicit com_exception(int32_t hr);
  const char* description(int code) const override;
  int32_t hresult() const { return code(); }

 private:
  bool lookUpSystemText_;
};

// HRESULT values used by the library.
constexpr int32_t kS_OK = 0;
constexpr int32_t kS_FALSE = 1;
constexpr int32_t kE_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr int32_t kE_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t kE_POINTER = static_cast<int32_t>(0x80004003u);
constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t kE_ACCESSDENIED = static_cast<int32_t>(0x80070005u);

// The system's message for a code, CR and LF removed; empty when none.
// HRESULT_FROM_WIN32 values give the text of their Win32 code.
std::wstring systemErrorText(uint32_t code);
std::string systemErrorTextNarrow(uint32_t code);

// Raise com_exception(hr, message, true) when hr is a failure.
void throwIfFailed(int32_t hr, const char* message);
void throwIfFailed(int32_t hr, const std::string& message);

// Code pages: 0 (the ANSI code page) and 3 (the thread's) are UTF-8 here,
// 65001 UTF-8, others through iconv. Unmappable input is replaced.
// Both raise com_exception "String conversion failed".
std::wstring toWideString(const char* text, unsigned codePage = 0);
std::string toNarrowString(const wchar_t* text);
std::string toNarrowString(const std::wstring& text);
std::wstring toWide(const std::string& text, unsigned codePage = 0);
std::string toNarrow(const std::wstring& text, unsigned codePage = 0);
std::wstring multiByteToWide(const std::string& text, unsigned codePage = 0);

// The two conversion steps, with the Windows calling conventions: a null or
// zero-sized output asks for the needed count (S_FALSE with *written set).
int32_t multiByteToWide(const char* text, wchar_t* out, int outChars, int* written,
                        unsigned codePage);
int32_t wideToMultiByte(const wchar_t* text, char* out, int outBytes, int* written,
                        unsigned codePage);

// Conversions into a buffer that the caller frees with taskMemFree.
int32_t toWideCoTaskMem(const char* text, wchar_t** out);
int32_t toNarrowCoTaskMem(const wchar_t* text, char** out);
void taskMemFree(void* block);

// printf to standard output with a line end; at most 1023 characters.
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
