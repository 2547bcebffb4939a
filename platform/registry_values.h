// Registry values: the REG_* types, value data with its builders and
// readers, and the text of a key's values file (docs/registry_store.md),
// which the store and the QSettings format read and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Windows REG_* type numbers.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;  // as the registry stores it
};

// Builders and readers of value data.
RegValue regString(const std::wstring& text, uint32_t type = kRegSz);
RegValue regMultiString(const std::vector<std::wstring>& items);
RegValue regDword(uint32_t value);
RegValue regQword(uint64_t value);
RegValue regBinary(std::vector<uint8_t> bytes);
// The text of a REG_SZ/REG_EXPAND_SZ value up to its first NUL; empty for
// other types.
std::wstring regValueText(const RegValue& value);
// The strings of a REG_MULTI_SZ value; empty for other types.
std::vector<std::wstring> regValueItems(const RegValue& value);
// A REG_DWORD of 4 bytes or a REG_QWORD of 8 bytes; nullopt otherwise.
std::optional<uint64_t> regValueNumber(const RegValue& value);

// The values of one key in the order they were first set; names keep the
// case they were first given. The empty name is the default value.
using RegValueList = std::vector<std::pair<std::wstring, RegValue>>;

// The text of a key's values file and back; used by the store and by the
// QSettings format, which reads and writes that file itself.
// parseRegValues: nullopt when the text is not a values file.
std::optional<RegValueList> parseRegValues(const std::string& text);
std::string formatRegValues(const RegValueList& values);

// The two views of HKLM: the 32-bit view sees HKLM\SOFTWARE\X where the
// 64-bit view sees HKLM\SOFTWARE\WOW6432Node\X.
enum class RegView { k64, k32 };

}  // namespace platform
