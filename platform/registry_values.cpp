/*
 * Builds RegValue byte layouts as the Windows registry keeps them: UTF-16 strings with a two-byte
 * terminator, and little-endian DWORDs and QWORDs. It also reads text, string items and numbers
 * back out of them. A RegValueList converts to and from a text file that starts with a fixed magic
 * line and then has one line per value: an escaped name, a decimal type and hex data, separated by
 * tabs. Parsing fails as a whole on any malformed line.
 */
#include "platform/registry_values.h"

#include <cstdlib>
#include <string_view>

#include "platform/registry_names.h"
#include "platform/text.h"

namespace platform {
namespace {

using registry_detail::fieldText;
using registry_detail::fromHex;
using registry_detail::percentUnescape;
using registry_detail::toHex;

constexpr char kValuesMagic[] = "velmo-registry-values 1";

// Works from the last byte down, so {0x04, 0x03, 0x02, 0x01} gives 0x01020304.
uint64_t littleEndian(const std::vector<uint8_t>& data) {
  uint64_t value = 0;
  for (size_t i = data.size(); i > 0; --i) value = value << 8 | data[i - 1];
  return value;
}

// Writes the lowest byte first and keeps only size bytes; higher bits are dropped.
std::vector<uint8_t> littleEndianBytes(uint64_t value, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace

RegValue regString(const std::wstring& text, uint32_t type) {
  std::string bytes = wideToUtf16Bytes(text, true);
  return {type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

RegValue regMultiString(const std::vector<std::wstring>& items) {
  std::string bytes;
  // An empty item would end the list early, so it has no place in it.
  for (const std::wstring& item : items) {
    if (!item.empty()) bytes += wideToUtf16Bytes(item, true);
  }
  // The final terminator ends the list. {"a", "bc"} gets one extra empty string, and an empty list
  // is just two zero bytes.
  bytes += wideToUtf16Bytes(L"", true);
  return {kRegMultiSz, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

RegValue regDword(uint32_t value) { return {kRegDword, littleEndianBytes(value, 4)}; }

RegValue regQword(uint64_t value) { return {kRegQword, littleEndianBytes(value, 8)}; }

RegValue regBinary(std::vector<uint8_t> bytes) { return {kRegBinary, std::move(bytes)}; }

std::wstring regValueText(const RegValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return {};
  size_t end = 0;
  // Steps in two-byte units up to the first zero unit. An odd trailing byte is never included.
  while (end + 1 < value.data.size() && (value.data[end] != 0 || value.data[end + 1] != 0))
    end += 2;
  return utf16BytesToWide(
      std::string_view(reinterpret_cast<const char*>(value.data.data()), end));
}

std::vector<std::wstring> regValueItems(const RegValue& value) {
  std::vector<std::wstring> items;
  if (value.type != kRegMultiSz) return items;
  std::wstring all = utf16BytesToWide(std::string_view(
      reinterpret_cast<const char*>(value.data.data()), value.data.size() & ~size_t{1}));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(L'\0', start);
    if (end == start) break;  // the empty string ends the list
    // With no terminator, the rest of the data becomes the last item.
    items.push_back(all.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return items;
}

std::optional<uint64_t> regValueNumber(const RegValue& value) {
  if ((value.type == kRegDword && value.data.size() == 4) ||
      (value.type == kRegQword && value.data.size() == 8))
    return littleEndian(value.data);
  return std::nullopt;
}

std::optional<RegValueList> parseRegValues(const std::string& text) {
  std::string_view rest(text);
  size_t lineEnd = rest.find('\n');
  // The first line must equal the magic text exactly, or nothing is parsed.
  if (rest.substr(0, lineEnd) != kValuesMagic) return std::nullopt;
  RegValueList values;
  while (lineEnd != std::string_view::npos) {
    rest.remove_prefix(lineEnd + 1);
    lineEnd = rest.find('\n');
    std::string_view line = rest.substr(0, lineEnd);
    // Blank lines are skipped, including the empty piece after the final newline.
    if (line.empty()) continue;
    size_t tab1 = line.find('\t');
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    auto name = percentUnescape(line.substr(0, tab1));
    std::string typeText(line.substr(tab1 + 1, tab2 - tab1 - 1));
    char* typeEnd = nullptr;
    unsigned long type = std::strtoul(typeText.c_str(), &typeEnd, 10);
    auto data = fromHex(line.substr(tab2 + 1));
    // The type must be nonempty, all digits and at most UINT32_MAX. Any bad field rejects the
    // whole text.
    if (!name || typeText.empty() || *typeEnd != '\0' || type > UINT32_MAX || !data)
      return std::nullopt;
    values.emplace_back(*name, RegValue{static_cast<uint32_t>(type), std::move(*data)});
  }
  return values;
}

std::string formatRegValues(const RegValueList& values) {
  std::string out = std::string(kValuesMagic) + "\n";
  for (const auto& [name, value] : values)
    out += fieldText(name) + "\t" + std::to_string(value.type) + "\t" + toHex(value.data) + "\n";
  return out;
}

}  // namespace platform
