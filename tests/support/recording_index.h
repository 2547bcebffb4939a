// The idx1 index of a recording as the archive writer lays it out (the
// "movi" list's FourCC at 4348, its size before it), for tests that read or
// damage a recording's entries. Numbers are little-endian 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// One idx1 entry of a recording, as the writer made it.
struct IndexEntry {
  size_t at;  // in the file
  std::string id;
  uint32_t offset;  // from the "movi" FourCC at 4348
  uint32_t size;
};
inline uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
inline void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}
inline size_t indexAt(const std::string& bytes) { return 4348 + get32(bytes, 4344); }
// The entries of one kind: "00dc" pictures (codec data left out) or "01wb".
inline std::vector<IndexEntry> entriesOf(const std::string& bytes, const std::string& id) {
  std::vector<IndexEntry> out;
  for (size_t at = indexAt(bytes) + 8; at + 16 <= bytes.size(); at += 16) {
    if (bytes.compare(at, 4, id) != 0 || bytes.compare(at + 4, 4, "extr") == 0) continue;
    out.push_back({at, id, get32(bytes, at + 8), get32(bytes, at + 12)});
  }
  return out;
}

}  // namespace test_support
