/*
 * Converts registry names and data to the text forms the store writes and back: value data as
 * lower-case hexadecimal, key names as folder names, and value names as escaped text inside the
 * store's files. Both escaping paths share appendEscaped, which keeps a byte only when the
 * caller's predicate accepts it at its position and otherwise writes "%" and two lower-case hex
 * digits. percentUnescape reverses either escaped form and decodes the resulting bytes as UTF-8.
 */
#include "platform/registry_names.h"

#include "platform/text.h"

namespace platform::registry_detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0..15 for a hex digit of either case, or -1, which fromHex and percentUnescape take as
// broken input.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends byte `c`, at `index` of its name, as it is where `keep` takes
// it, else percent-escaped.
template <typename Keep>
void appendEscaped(std::string& out, unsigned char c, size_t index, Keep keep) {
  if (keep(c, index)) {
    out += static_cast<char>(c);
  } else {
    out += '%';
    // High nibble first: byte 0x3A becomes "%3a".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
}

// Percent-escapes every byte of `utf8` that `keep` refuses.
template <typename Keep>
std::string percentEscape(const std::string& utf8, Keep keep) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    appendEscaped(out, static_cast<unsigned char>(utf8[i]), i, keep);
  }
  return out;
}

}  // namespace

std::string toHex(const std::vector<uint8_t>& data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Each pair is one byte, high digit first: "0a" gives 10.
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string folderName(std::wstring_view name) {
  // The index lets a dot through anywhere but first, so no folder name starts with a dot.
  const auto keep = [](unsigned char c, size_t index) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' ' ||
           (c == '.' && index > 0);
  };
  // Names of ASCII characters, nearly all of them, are lowered and escaped
  // in one pass, without converting the whole name first.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t w = name[i];
    // At the first non-ASCII character (or a negative wchar_t) the partial output is dropped and
    // the whole name is escaped from its UTF-8, where the index counts bytes.
    if (w < 0 || w >= 0x80) return percentEscape(wideToUtf8(toLowerAscii(name)), keep);
    // Characters are lowered before the test: "My:Key" gives "my%3akey", and "Foo.Bar" gives
    // "foo.bar".
    appendEscaped(out, static_cast<unsigned char>(toLowerAscii(w)), i, keep);
  }
  return out;
}

std::string fieldText(std::wstring_view name) {
  // Bytes from 0x80 up pass unescaped, so non-ASCII names stay readable UTF-8.
  return percentEscape(wideToUtf8(name),
                       [](unsigned char c, size_t) { return c >= 0x20 && c != 0x7F && c != '%'; });
}

std::optional<std::wstring> percentUnescape(std::string_view text) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      utf8 += text[i];
      continue;
    }
    // A "%" needs two characters after it: in "ab%4", i is 2 and the size 4, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    utf8 += static_cast<char>(hi << 4 | lo);
    // Skips the two digits; the loop's increment then moves past them.
    i += 2;
  }
  return utf8ToWide(utf8);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  // Names of different lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace platform::registry_detail
