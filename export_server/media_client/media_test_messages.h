// Builders of media-server replies for the media client's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace media_client::test_messages {

// Four bytes, lowest first: 0x0A0B0C0D gives 0D 0C 0B 0A.
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Low word, then high word, which makes eight little-endian bytes.
inline std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(v >> 32); }

// Copies the double's bit pattern bytewise into an integer and sends it as le64.
inline std::string f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return le64(bits);
}

// A reply: total length, word, type, then the body.
inline std::string reply(uint8_t type, const std::string& body, uint32_t word = 0) {
  // The length counts its own four bytes, the word's four and the type byte, so an empty body
  // gives 9, the smallest message the transport accepts.
  return le32(static_cast<uint32_t>(9 + body.size())) + le32(word) + std::string(1, char(type)) +
         body;
}

// Defaults for a file-info reply; the audio fields are written only when layout is 1.
struct FileInfo {
  uint32_t layout = 0;
  double seconds = 12.3456;
  int32_t width = 320, height = 240, codec = 3;
  double fps = 25.0;
  uint32_t frames = 250;
  std::string codec_data = std::string("\0\0\0\1gSPS\0\0\0\1hPPS", 16);
  bool long_audio = false;
  int32_t channels = 2, audio_codec = 4, bits = 16, rate = 48000;
  uint32_t audio_frames = 470;
};

inline std::string fileInfo(const FileInfo& f) {
  std::string body = f64(f.seconds) + le32(f.width) + le32(f.height) + le32(f.codec) +
                     f64(f.fps) + le32(f.frames) +
                     le32(static_cast<uint32_t>(f.codec_data.size()));
  // Only layout 1 adds the audio block, and long_audio puts the channel count in front of it,
  // which is four bytes more.
  if (f.layout == 1) {
    if (f.long_audio) body += le32(f.channels);
    body += le32(f.audio_codec) + le32(f.bits) + le32(f.rate) + le32(f.audio_frames);
  }
  // The codec data follows every fixed field, although its size was written before the audio
  // block; the layout travels in the reply's word.
  return reply(0x03, body + f.codec_data, f.layout);
}

// Type 0x15; counted frames carry 1 in the upper half of the word.
inline std::string videoFrame(uint32_t time_us, const std::string& data, uint8_t kind,
                              bool counted = true) {
  // Body: time, data size, four '?' bytes, the kind byte, then the data.
  return reply(0x15, le32(time_us) + le32(static_cast<uint32_t>(data.size())) + "????" +
                         std::string(1, char(kind)) + data,
               counted ? 0x00010000u : 0);
}

// The same content as type 0x15 in another order: size before time, and one '?' byte after the
// kind; it is always counted.
inline std::string videoFrame2(uint32_t time_us, const std::string& data, uint8_t kind) {
  return reply(0x02, le32(static_cast<uint32_t>(data.size())) + le32(time_us) +
                         std::string(1, char(kind)) + "?" + data,
               0x00010000u);
}

inline std::string audioFrame(uint32_t time_us, const std::string& data) {
  return reply(0x04, le32(time_us) + le32(static_cast<uint32_t>(data.size())) + data, 0x00010000u);
}

// Five-byte body: the code, then the detail in little-endian.
inline std::string errorReply(uint8_t code, uint32_t detail) {
  return reply(0x08, std::string(1, char(code)) + le32(detail));
}

inline std::string endOfFile() { return reply(0x09, ""); }
inline std::string seekAck() { return reply(0x64, ""); }

}  // namespace media_client::test_messages
