// The registry store's values file: parsed, and what parses written again
// and read back unchanged; the value readers on every value.
#include <cstdlib>

#include "platform/registry.h"
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<platform::RegValueList> values =
      platform::parseRegValues(std::string(reinterpret_cast<const char*>(data), size));
  if (!values) return 0;
  for (const auto& [name, value] : *values) {
    platform::regValueText(value);
    platform::regValueItems(value);
    platform::regValueNumber(value);
  }
  const std::optional<platform::RegValueList> again =
      platform::parseRegValues(platform::formatRegValues(*values));
  if (!again || again->size() != values->size()) std::abort();
  for (size_t i = 0; i < values->size(); ++i) {
    const auto& [name, value] = (*values)[i];
    const auto& [nameAgain, valueAgain] = (*again)[i];
    if (name != nameAgain || value.type != valueAgain.type || value.data != valueAgain.data) {
      std::abort();
    }
  }
  return 0;
}
