// Text conversions: the stand-in for MultiByteToWideChar/WideCharToMultiByte.
//
// Wide text is std::wstring (UTF-32 here). The "ANSI code page" (CP_ACP and
// CP_THREAD_ACP) is UTF-8; other code pages go through iconv. Invalid input
// is replaced (U+FFFD, or '?' in a single-byte code page), never fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Windows code page numbers used by the system.
constexpr unsigned kCpAcp = 0;
constexpr unsigned kCpThreadAcp = 3;
constexpr unsigned kCpUtf8 = 65001;

// nullopt when the code page is unknown to iconv.
std::optional<std::wstring> toWide(std::string_view bytes, unsigned codePage);
std::optional<std::string> fromWide(std::wstring_view text, unsigned codePage);

std::wstring utf8ToWide(std::string_view utf8);
std::string wideToUtf8(std::wstring_view text);

// UTF-16 where a binary layout or a size rule needs it. Characters outside
// the BMP become surrogate pairs and come back whole.
std::u16string wideToUtf16(std::wstring_view text);
std::wstring utf16ToWide(std::u16string_view text);
// Little-endian bytes, with or without the terminating NUL.
std::string wideToUtf16Bytes(std::wstring_view text, bool withNul);
std::wstring utf16BytesToWide(std::string_view bytes);

// ASCII-only case folding, as used for registry names and option keys.
inline wchar_t toLowerAscii(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
std::wstring toLowerAscii(std::wstring_view text);
// Case-insensitive comparison of whole characters (towlower per character).
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
