// Text forms of the registry store (internal to the store): hexadecimal
// value data, and the escaped forms of key and value names in folder names
// and in the store's files (docs/registry_store.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry_detail {

std::string toHex(const std::vector<uint8_t>& data);
// nullopt for an odd length or a character that is no hexadecimal digit.
std::optional<std::vector<uint8_t>> fromHex(std::string_view text);

// A key's folder name: the lower-cased name with only [a-z0-9 _-.] kept
// (every other byte of its UTF-8 percent-escaped), and no leading dot, so
// that "." and ".." are impossible and the store's own files (all starting
// with a dot) never meet a key's folder.
std::string folderName(std::wstring_view name);
// A name inside the store's files: readable UTF-8 with control bytes, DEL
// and "%" percent-escaped.
std::string fieldText(std::wstring_view name);
// The name of an escaped text; nullopt for a broken escape.
std::optional<std::wstring> percentUnescape(std::string_view text);

// Key and value names match without regard to ASCII case.
bool sameName(std::wstring_view a, std::wstring_view b);

}  // namespace platform::registry_detail
