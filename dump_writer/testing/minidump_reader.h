// A small minidump reader for tests: the header, the stream directory and
// little-endian fields at file offsets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace minidump_testing {

struct Stream {
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t rva = 0;
};

class MinidumpFile {
 public:
  explicit MinidumpFile(std::string bytes) : bytes_(std::move(bytes)) {}

  bool valid() const {
    return bytes_.size() >= 32 && u32(0) == 0x504D444D && (u32(4) & 0xFFFF) == 0xA793;
  }
  uint64_t flags() const { return u64(24); }

  std::vector<Stream> streams() const {
    std::vector<Stream> out;
    const uint32_t count = u32(8);
    const uint32_t at = u32(12);
    for (uint32_t i = 0; i < count; ++i) {
      out.push_back({u32(at + 12 * i), u32(at + 12 * i + 4), u32(at + 12 * i + 8)});
    }
    return out;
  }
  std::optional<Stream> stream(uint32_t type) const {
    for (const Stream& s : streams()) {
      if (s.type == type) return s;
    }
    return std::nullopt;
  }
  // The stream's bytes; empty when it is missing.
  std::string streamBytes(uint32_t type) const {
    const std::optional<Stream> s = stream(type);
    return s ? bytes(s->rva, s->size) : std::string();
  }

  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(field(at, 2)); }
  uint32_t u32(uint64_t at) const { return static_cast<uint32_t>(field(at, 4)); }
  uint64_t u64(uint64_t at) const { return field(at, 8); }
  std::string bytes(uint64_t at, uint64_t size) const {
    return at + size <= bytes_.size() ? bytes_.substr(at, size) : std::string();
  }
  // A MINIDUMP_STRING at `at`, as UTF-16 code units.
  std::u16string string16(uint64_t at) const {
    std::u16string text;
    const uint32_t length = u32(at);
    for (uint32_t i = 0; i < length / 2; ++i) text += static_cast<char16_t>(u16(at + 4 + 2 * i));
    return text;
  }
  const std::string& data() const { return bytes_; }

 private:
  uint64_t field(uint64_t at, int width) const {
    uint64_t value = 0;
    if (at + width > bytes_.size()) return 0;
    for (int i = 0; i < width; ++i) {
      value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at + i])) << (8 * i);
    }
    return value;
  }

  std::string bytes_;
};

// UTF-16 little-endian bytes of an ASCII or Latin-1 text, for comparisons.
inline std::string utf16Bytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace minidump_testing
