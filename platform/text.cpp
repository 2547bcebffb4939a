/*
 * Converts text between wide strings (one wchar_t per code point), UTF-8, UTF-16 and other code
 * pages, and replaces bad input instead of failing. UTF-8 decoding and encoding, and UTF-16
 * surrogate handling, are done by hand here. Any code page that isUtf8CodePage does not accept is
 * mapped to an iconv name and converted by way of UTF-8, so toWide and fromWide always pass
 * through utf8ToWide or wideToUtf8. They return nullopt only when iconv_open rejects the name.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cwctype>
#include <vector>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The ANSI and thread ANSI code pages count as UTF-8, so they never reach iconv.
bool isUtf8CodePage(unsigned codePage) {
  return codePage == kCpAcp || codePage == kCpThreadAcp || codePage == kCpUtf8;
}

// A few code page numbers need iconv's own names; any other number is tried as CP followed by its
// decimal digits, so 1251 becomes CP1251.
std::string iconvName(unsigned codePage) {
  switch (codePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 20866: return "KOI8-R";
    default: return "CP" + std::to_string(codePage);
  }
}

// Runs iconv over the whole input; an unconvertible or invalid sequence is
// replaced by `replacement` (already in the target encoding) and skipped by
// `skip` input bytes.
std::optional<std::string> convert(const std::string& from, const std::string& to,
                                   std::string_view input, const std::string& replacement,
                                   size_t skip) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Output is drained in 4096-byte pieces; each iconv call's output is appended before its result
  // is checked, so nothing written is lost on an error.
  std::vector<char> buffer(4096);
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (inLeft > 0) {
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer.data(), buffer.size() - outLeft);
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer filled; its contents were just appended, so the loop calls
      // iconv again from the same input position.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated input): replace and move on.
      out += replacement;
      // min keeps the skip inside the input, so a skip longer than the rest ends the loop instead
      // of stepping past the end.
      size_t step = std::min(skip, inLeft);
      in += step;
      inLeft -= step;
    }
  }
  iconv_close(cd);
  return out;
}

// Encodes one code point in one to four bytes, chosen by its range; its only caller passes values
// validScalar accepted or the replacement, so the four-byte branch sees at most 21 bits.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Rejects UTF-16 surrogates and anything above U+10FFFF, which cannot be carried as characters.
bool validScalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::wstring utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 means two, 1110 three, 11110 four; a
    // continuation byte (10xxxxxx) or a byte from F8 to FF gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut short by the end of input, costs one replacement and one
    // byte, so decoding picks up again at the next byte.
    if (len == 0 || i + len > s.size()) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    // 0x7F >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // The smallest code point each length may carry; anything smaller is an overlong form. For
    // example, C0 AF decodes to 0x2F, which is below 0x80, so it is refused.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // On any failure only the lead byte is consumed, and each following byte is decoded again on
    // its own. An encoded surrogate such as ED A0 80 therefore yields three replacements.
    if (!ok || c < kMin[len] || !validScalar(c)) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return out;
}

std::string wideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    appendUtf8(out, validScalar(c) ? c : kReplacement);
  }
  return out;
}

std::u16string wideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    if (!validScalar(c)) c = kReplacement;
    // Outside the BMP, 0x10000 is subtracted and the remaining 20 bits are split into a high and a
    // low surrogate; U+1F600 gives D83D then DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 | (c >> 10));
      out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    // Only a high surrogate followed at once by a low one joins into one code point, and the pair
    // consumes two units.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += static_cast<wchar_t>(kReplacement);
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  return out;
}

std::string wideToUtf16Bytes(std::wstring_view text, bool withNul) {
  std::u16string units = wideToUtf16(text);
  if (withNul) units += u'\0';
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first, so each unit is written little-endian whatever the host's byte order.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::wstring utf16BytesToWide(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // A trailing odd byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return utf16ToWide(units);
}

std::optional<std::wstring> toWide(std::string_view bytes, unsigned codePage) {
  if (isUtf8CodePage(codePage)) return utf8ToWide(bytes);
  // Bytes that cannot be converted become the replacement character, already encoded in UTF-8, and
  // each one skips a single input byte.
  auto utf8 = convert(iconvName(codePage), "UTF-8", bytes, "\xEF\xBF\xBD", 1);
  if (!utf8) return std::nullopt;
  return utf8ToWide(*utf8);
}

std::optional<std::string> fromWide(std::wstring_view text, unsigned codePage) {
  std::string utf8 = wideToUtf8(text);
  if (isUtf8CodePage(codePage)) return utf8;
  // Characters the code page cannot hold become '?', one per character.
  std::string out;
  // Opening once up front makes an unknown code page return nullopt instead of a '?' for every
  // character.
  iconv_t probe = iconv_open(iconvName(codePage).c_str(), "UTF-8");
  if (probe == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv_close(probe);
  for (wchar_t w : text) {
    // Each character is converted alone, and its whole UTF-8 length is skipped on failure, so a
    // character the code page lacks becomes exactly one '?'.
    std::string one = wideToUtf8(std::wstring_view(&w, 1));
    auto converted = convert("UTF-8", iconvName(codePage), one, "?", one.size());
    out += converted ? *converted : "?";
  }
  return out;
}

std::wstring toLowerAscii(std::wstring_view text) {
  std::wstring out(text);
  // Calls the single-character overload, which changes only A to Z.
  for (wchar_t& c : out) c = toLowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  // Folding maps one character to one character, so different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // towlower follows the C locale's LC_CTYPE, so folding beyond ASCII depends on the locale the
    // program has set.
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
      return false;
  }
  return true;
}

}  // namespace platform
