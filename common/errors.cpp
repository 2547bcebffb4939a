/*
 * Exceptions that carry a numeric error code, and conversions between narrow and wide text in a
 * given code page. api_error_exception builds its what() text from the message and the virtual
 * description(code); the Windows-error and COM subclasses fill that description with the system's
 * message for the code, and the base leaves it empty. The buffer conversions follow a two-call
 * pattern and return HRESULT-style codes. The throwing conversions turn a failure into a
 * com_exception through throwIfFailed, and the CoTaskMem pair returns malloc'ed text that
 * taskMemFree releases.
 */
#include "common/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system_error.h"
#include "platform/text.h"

namespace {

// What a failed conversion reports: an unknown code page is an invalid
// parameter, as on Windows.
constexpr int32_t kConversionFailed = static_cast<int32_t>(0x80070057u);

// The ANSI and thread-ANSI code pages count as UTF-8 here, so toWide and toNarrow send all three
// straight to the UTF-8 routines instead of the checked platform conversion.
bool isUtf8(unsigned codePage) {
  return codePage == platform::kCpAcp || codePage == platform::kCpThreadAcp ||
         codePage == platform::kCpUtf8;
}

}  // namespace

api_error_exception::api_error_exception(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}
api_error_exception::api_error_exception(int code, const char* message)
    : std::runtime_error(message), code_(code) {}
api_error_exception::api_error_exception(int code)
    : std::runtime_error("Unknown API error"), code_(code) {}
api_error_exception::~api_error_exception() = default;

// Builds the text on the first call and keeps it in whatCache_: the message, then the description
// in parentheses, or "Error: <code>" when description gives null. With message "Open failed", code
// 5 and no description, this gives "Open failed (Error: 5)". If building throws, the bare message
// is returned and nothing is cached, so a later call tries again.
const char* api_error_exception::what() const noexcept {
  if (!whatCache_.empty()) return whatCache_.c_str();
  try {
    std::string message = std::runtime_error::what();
    const char* d = description(code_);
    std::string text = d != nullptr ? std::string(d) : "Error: " + std::to_string(code_);
    if (!message.empty()) {
      // An empty description adds nothing, so what() is the message alone; com_exception gives one
      // when its lookup is off.
      if (!text.empty()) text = " (" + text + ")";
      text = message + text;
    }
    whatCache_ = std::move(text);
  } catch (...) {
    return std::runtime_error::what();
  }
  return whatCache_.c_str();
}

const char* api_error_exception::description(int) const { return nullptr; }

winapi_error_exception::winapi_error_exception(uint32_t code, const std::string& message)
    : api_error_exception(static_cast<int>(code), message) {}
winapi_error_exception::winapi_error_exception(uint32_t code, const char* message)
    : api_error_exception(static_cast<int>(code), message) {}
winapi_error_exception::winapi_error_exception(uint32_t code)
    : api_error_exception(static_cast<int>(code), "Windows error occurred") {}

// The returned pointer must outlive this call, so the text is kept in descriptionCache_, which
// each call overwrites. An empty text or a failed lookup yields null, and what() then falls back
// to the code.
const char* winapi_error_exception::description(int code) const {
  try {
    descriptionCache_ = systemErrorTextNarrow(static_cast<uint32_t>(code));
  } catch (...) {
    return nullptr;
  }
  return descriptionCache_.empty() ? nullptr : descriptionCache_.c_str();
}

com_exception::com_exception(int32_t hr, const std::string& message, bool lookUpSystemText)
    : api_error_exception(hr, message), lookUpSystemText_(lookUpSystemText) {}
com_exception::com_exception(int32_t hr, const char* message)
    : api_error_exception(hr, message), lookUpSystemText_(true) {}
com_exception::com_exception(int32_t hr)
    : api_error_exception(hr, "COM error occurred"), lookUpSystemText_(true) {}

const char* com_exception::description(int code) const {
  // The empty text differs from null: what() shows the message alone instead of appending "Error:
  // <code>".
  if (!lookUpSystemText_) return "";
  try {
    descriptionCache_ = systemErrorTextNarrow(static_cast<uint32_t>(code));
  } catch (...) {
    return nullptr;
  }
  return descriptionCache_.empty() ? nullptr : descriptionCache_.c_str();
}

std::wstring systemErrorText(uint32_t code) {
  // A Win32 code wrapped as an HRESULT has the text of the code itself.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  std::string message = platform::systemMessage(code);
  std::wstring text = platform::utf8ToWide(message);
  std::wstring out;
  // Carriage returns and line feeds are dropped, so a system message that ends in a line break
  // still sits on one line inside what().
  for (wchar_t c : text) {
    if (c != L'\r' && c != L'\n') out += c;
  }
  return out;
}

std::string systemErrorTextNarrow(uint32_t code) { return toNarrowString(systemErrorText(code)); }

void throwIfFailed(int32_t hr, const char* message) {
  if (hr < 0) throw com_exception(hr, std::string(message != nullptr ? message : ""), true);
}

void throwIfFailed(int32_t hr, const std::string& message) { throwIfFailed(hr, message.c_str()); }

// Two-call use: with out null or outChars 0, this writes the needed count, terminator included, to
// written and returns kS_FALSE, and the caller then passes a buffer of that size. For "abc" needed
// is 4; with outChars 3 the buffer is cut at out[2] = 0, 0x8007007A is returned and written is
// left unchanged.
int32_t multiByteToWide(const char* text, wchar_t* out, int outChars, int* written,
                        unsigned codePage) {
  if (text == nullptr) return kE_INVALIDARG;
  auto wide = platform::toWide(text, codePage);
  if (!wide) {
    if (out != nullptr && outChars > 0) out[outChars - 1] = L'\0';
    return kConversionFailed;
  }
  int needed = static_cast<int>(wide->size()) + 1;
  if (out == nullptr || outChars == 0) {
    if (written == nullptr) return kE_INVALIDARG;
    *written = needed;
    return kS_FALSE;
  }
  if (needed > outChars) {
    out[outChars - 1] = L'\0';
    return static_cast<int32_t>(0x8007007Au);  // the buffer is too small
  }
  std::wmemcpy(out, wide->c_str(), static_cast<size_t>(needed));
  if (written != nullptr) *written = needed;
  return kS_OK;
}

// Same contract as multiByteToWide, counted in bytes of the target code page.
int32_t wideToMultiByte(const wchar_t* text, char* out, int outBytes, int* written,
                        unsigned codePage) {
  if (text == nullptr) return kE_INVALIDARG;
  auto narrow = platform::fromWide(text, codePage);
  if (!narrow) {
    if (out != nullptr && outBytes > 0) out[outBytes - 1] = '\0';
    return kConversionFailed;
  }
  int needed = static_cast<int>(narrow->size()) + 1;
  if (out == nullptr || outBytes == 0) {
    if (written == nullptr) return kE_INVALIDARG;
    *written = needed;
    return kS_FALSE;
  }
  if (needed > outBytes) {
    out[outBytes - 1] = '\0';
    return static_cast<int32_t>(0x8007007Au);
  }
  std::memcpy(out, narrow->c_str(), static_cast<size_t>(needed));
  if (written != nullptr) *written = needed;
  return kS_OK;
}

// Unlike toWide, every code page goes through the checked conversion; kConversionFailed is
// negative, so throwIfFailed throws and *wide is read only on success.
std::wstring toWideString(const char* text, unsigned codePage) {
  if (text == nullptr) throwIfFailed(kE_INVALIDARG, "String conversion failed");
  auto wide = platform::toWide(text, codePage);
  if (!wide) throwIfFailed(kConversionFailed, "String conversion failed");
  return *wide;
}

std::string toNarrowString(const wchar_t* text) {
  if (text == nullptr) throwIfFailed(kE_INVALIDARG, "String conversion failed");
  return platform::wideToUtf8(text);
}

std::string toNarrowString(const std::wstring& text) { return platform::wideToUtf8(text); }

std::wstring toWide(const std::string& text, unsigned codePage) {
  if (isUtf8(codePage)) return platform::utf8ToWide(text);
  auto wide = platform::toWide(text, codePage);
  if (!wide) throwIfFailed(kConversionFailed, "String conversion failed");
  return *wide;
}

std::string toNarrow(const std::wstring& text, unsigned codePage) {
  if (isUtf8(codePage)) return platform::wideToUtf8(text);
  auto narrow = platform::fromWide(text, codePage);
  if (!narrow) throwIfFailed(kConversionFailed, "String conversion failed");
  return *narrow;
}

std::wstring multiByteToWide(const std::string& text, unsigned codePage) {
  return toWide(text, codePage);
}

// *out is cleared before any check, so a failing call leaves the caller with null. The size query
// and the fill both use the thread's ANSI code page. A failed fill frees the buffer here;
// otherwise it belongs to the caller, who releases it with taskMemFree.
int32_t toWideCoTaskMem(const char* text, wchar_t** out) {
  if (out == nullptr) return kE_POINTER;
  *out = nullptr;
  if (text == nullptr) return kE_INVALIDARG;
  int needed = 0;
  int32_t hr = multiByteToWide(text, nullptr, 0, &needed, platform::kCpThreadAcp);
  if (hr < 0) return hr;
  auto* buffer = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(needed)));
  if (buffer == nullptr) return kE_OUTOFMEMORY;
  hr = multiByteToWide(text, buffer, needed, nullptr, platform::kCpThreadAcp);
  if (hr < 0) {
    std::free(buffer);
    return hr;
  }
  *out = buffer;
  return kS_OK;
}

int32_t toNarrowCoTaskMem(const wchar_t* text, char** out) {
  if (out == nullptr) return kE_POINTER;
  *out = nullptr;
  if (text == nullptr) return kE_INVALIDARG;
  int needed = 0;
  int32_t hr = wideToMultiByte(text, nullptr, 0, &needed, platform::kCpThreadAcp);
  if (hr < 0) return hr;
  auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(needed)));
  if (buffer == nullptr) return kE_OUTOFMEMORY;
  hr = wideToMultiByte(text, buffer, needed, nullptr, platform::kCpThreadAcp);
  if (hr < 0) {
    std::free(buffer);
    return hr;
  }
  *out = buffer;
  return kS_OK;
}

void taskMemFree(void* block) { std::free(block); }

void consolePrint(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the text to 1023 characters plus its terminator; puts then appends a newline.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::puts(buffer);
}
