#include "gstreamerrtspserver/plugins_common/access_unit.h"

#include <cstdint>

namespace {

// The header byte of each NAL unit of an Annex B access unit, in order,
// until `visit` answers true; whether it did.
template <typename Visit>
bool anyNalHeader(const char* data, size_t size, Visit visit) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 3 < size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (visit(p[i + 3])) return true;
      i += 2;
    }
  }
  return false;
}

bool isSlice(uint8_t header) { return (header & 0x1F) == 1 || (header & 0x1F) == 5; }

}  // namespace

bool is_reference_unit(const char* data, size_t size) {
  return anyNalHeader(data, size,
                      [](uint8_t header) { return isSlice(header) && (header & 0x60) != 0; });
}

bool is_codec_data(const char* data, size_t size) {
  return size != 0 && !anyNalHeader(data, size, isSlice);
}
