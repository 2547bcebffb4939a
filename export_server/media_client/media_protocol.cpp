/*
 * Builds the media server's requests and reads its replies as little-endian byte layouts. Request
 * builders fill a fixed 18-byte array with putHeader and a 64-bit payload, while open and query
 * requests get only a header here and their variable parts separately. Every reply reader calls
 * require before touching a field or an announced data range, so a short or inconsistent message
 * throws ProtocolError instead of being read. AcknowledgeCounter keeps one running total of
 * counted frame bytes between acknowledgements and resumes.
 */
#include "export_server/media_client/media_protocol.h"

#include <cmath>
#include <cstring>

namespace media_client {
namespace protocol {
namespace {

// Byte i takes bits 8i..8i+7, giving little-endian order regardless of the host's order.
void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Reinterprets the same 32 bits as a signed value, so 0xFFFFFFFF reads as -1.
int32_t geti32(const uint8_t* at) { return static_cast<int32_t>(get32(at)); }

// Assembles the eight little-endian bytes and copies the bits into a double, reading the field as
// an IEEE double.
double getDouble(const uint8_t* at) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(at[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Throws unless `need` bytes fit in a message of `length` bytes.
void require(size_t need, size_t length, const char* what) {
  // For example, a 5-byte frame of type 0x15 needs 22 + 5 = 27 bytes; a 26-byte message throws
  // "frame data needs 27 bytes, message has 26".
  if (need > length) {
    throw ProtocolError(std::string(what) + " needs " + std::to_string(need) + " bytes, message has " +
                        std::to_string(length));
  }
}

// Length at offset 0, header word at 4, the 16-bit command at 8-9 with its low byte first.
void putHeader(uint8_t* at, uint32_t length, uint32_t word, uint16_t command) {
  put32(at, length);
  put32(at + 4, word);
  at[8] = static_cast<uint8_t>(command & 0xFF);
  at[9] = static_cast<uint8_t>(command >> 8);
}

// Seconds as whole milliseconds; anything that is no sane length is 0.
duration_t secondsToDuration(double seconds) {
  // 12.3456 s gives 12345 ms. NaN, infinities, negative values and anything over 1e13 ms give 0
  // rather than an overflowing cast.
  const double ms = std::trunc(seconds * 1000.0);
  if (!std::isfinite(ms) || ms < 0 || ms > 1e13) return duration_t(0, 0, 0);
  return boost::posix_time::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

// Request{} zeroes all payload bytes that the caller does not set.
Request make_request(uint16_t command, uint64_t payload) {
  Request r{};
  putHeader(r.data(), kRequestSize, kRequestWord, command);
  put64(r.data() + 10, payload);
  return r;
}

// Frames fill the low 32 bits (a negative count as two's complement) and the byte count the high
// 32, so resume(50, 0x123456) is le32(50) followed by le32(0x123456).
Request make_resume(int32_t frames, uint32_t received_bytes) {
  return make_request(kResume, static_cast<uint32_t>(frames) |
                                   static_cast<uint64_t>(received_bytes) << 32);
}

Request make_speed(int64_t speed) { return make_request(kSpeed, static_cast<uint64_t>(speed)); }

// Bit 63 of the position is masked off so that only the flag can set it.
Request make_seek(uint64_t position_us, bool flag) {
  return make_request(kSeek, (position_us & 0x7FFFFFFFFFFFFFFFull) |
                                 (flag ? 0x8000000000000000ull : 0));
}

Request make_command_1007(int32_t first, int32_t second) {
  return make_request(kCommand1007, static_cast<uint32_t>(second) |
                                        static_cast<uint64_t>(static_cast<uint32_t>(first)) << 32);
}

Request make_acknowledge(uint32_t bytes) { return make_request(kAcknowledge, bytes); }

// The length is the 10-byte header, the 16-bit terminator and two bytes per unit: 14 units give 12
// + 28 = 40.
std::array<uint8_t, kRequestHeaderSize> make_open_header(size_t path_units) {
  std::array<uint8_t, kRequestHeaderSize> h{};
  putHeader(h.data(), static_cast<uint32_t>(12 + 2 * path_units), kRequestWord, kOpen);
  return h;
}

// Code points above 0x10FFFF and values in the surrogate range become U+FFFD; code points above
// 0xFFFF are split into a surrogate pair, so U+1F600 becomes 0xD83D, 0xDC00 | 0x200 = 0xDE00.
std::string encode_path(const std::wstring& path) {
  std::string out;
  out.reserve(path.size() * 2 + 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (wchar_t wc : path) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
  return out;
}

// Length is the 14-byte header plus the text, the header word is 1, and the text size sits at
// offset 10.
std::array<uint8_t, 14> make_query_header(uint32_t text_size) {
  std::array<uint8_t, 14> h{};
  putHeader(h.data(), 14 + text_size, 1, kQuery);
  put32(h.data() + 10, text_size);
  return h;
}

// The length field is returned as read and is not compared with the actual message length.
ReplyHeader read_header(const uint8_t* message, size_t length) {
  require(kReplyHeaderSize, length, "reply header");
  ReplyHeader h;
  h.length = get32(message);
  h.word = get32(message + 4);
  h.type = message[8];
  return h;
}

// A frame counts toward the acknowledgement when the upper 16 bits of the header word equal 1.
// Type 0x15 keeps time, then size, with its kind byte at 21 and data at 22; type 0x02 keeps size,
// then time, with kind at 17 and data at 19; audio has no kind byte and is given kind 2.
FrameReply read_frame(const uint8_t* message, size_t length) {
  const ReplyHeader h = read_header(message, length);
  FrameReply f;
  f.counted = (h.word >> 16) == 1;
  size_t dataAt = 0;
  switch (h.type) {
    case kVideoFrame:
      require(22, length, "video frame");
      f.time_us = get32(message + 9);
      f.size = get32(message + 13);
      f.kind = message[21];
      dataAt = 22;
      break;
    case kVideoFrame2:
      require(19, length, "video frame");
      f.size = get32(message + 9);
      f.time_us = get32(message + 13);
      f.kind = message[17];
      dataAt = 19;
      break;
    case kAudioFrame:
      require(17, length, "audio frame");
      f.time_us = get32(message + 9);
      f.size = get32(message + 13);
      f.kind = 2;
      dataAt = 17;
      break;
    default:
      throw ProtocolError("type " + std::to_string(h.type) + " is no frame");
  }
  // The announced size is checked against the real length before the data pointer is handed out.
  require(dataAt + static_cast<size_t>(f.size), length, "frame data");
  f.data = message + dataAt;
  return f;
}

ErrorReply read_error(const uint8_t* message, size_t length) {
  require(14, length, "error reply");
  // Code at byte 9, a 32-bit detail at offset 10.
  return ErrorReply{message[9], get32(message + 10)};
}

// Codes 2 and 9, as well as all codes above 10, have no name and give "".
const char* error_name(uint8_t code) {
  switch (code) {
    case 0: return "ok";
    case 1: return "file not found";
    case 3: return "not support extension";
    case 4: return "invalid open file";
    case 5: return "invalid read frame";
    case 6: return "timeout range";
    case 7: return "client disconnect";
    case 8: return "server close";
    case 10: return "internal error server";
    default: return "";
  }
}

// Header words other than 0 and 1 return a default Result without reading any field. The fixed
// part holds the duration as a double at 9, width, height and codec at 17-25, fps as a double at
// 29, the frame count at 37 and the codec data size at 41.
Result read_file_info(const uint8_t* message, size_t length) {
  const ReplyHeader h = read_header(message, length);
  Result r;
  if (h.word != 0 && h.word != 1) return r;
  require(45, length, "file information");
  const uint32_t dataSize = get32(message + 41);
  r.duration = secondsToDuration(getDouble(message + 9));
  r.video.width = geti32(message + 17);
  r.video.height = geti32(message + 21);
  r.video.codec = geti32(message + 25);
  r.video.fps = getDouble(message + 29);
  r.video.frame_quantity = get32(message + 37);
  size_t dataAt = 45;
  if (h.word == 1) {
    // Layout 1 uses the short audio block (no channel field, 16 bytes) only when the message is
    // exactly 61 + codec size bytes; otherwise it uses the 20-byte block. With 16 codec bytes a
    // 77-byte message is short and an 81-byte one is long. The 64-bit sum cannot overflow.
    if (static_cast<uint64_t>(length) == 61 + static_cast<uint64_t>(dataSize)) {
      r.audio.channel_quantity = 1;
      r.audio.codec = geti32(message + 45);
      r.audio.bits_per_sample = geti32(message + 49);
      r.audio.sampling_frequency = geti32(message + 53);
      r.audio.frame_quantity = get32(message + 57);
      dataAt = 61;
    } else {
      require(65, length, "file information audio block");
      r.audio.channel_quantity = geti32(message + 45);
      r.audio.codec = geti32(message + 49);
      r.audio.bits_per_sample = geti32(message + 53);
      r.audio.sampling_frequency = geti32(message + 57);
      r.audio.frame_quantity = get32(message + 61);
      dataAt = 65;
    }
  }
  require(dataAt + static_cast<size_t>(dataSize), length, "codec data");
  r.video.codec_data.assign(message + dataAt, message + dataAt + dataSize);
  return r;
}

// The 9-byte header, the size at 9, four unread bytes, then the text from offset 17.
std::string read_query_answer(const uint8_t* message, size_t length) {
  require(17, length, "query answer");
  const uint32_t n = get32(message + 9);
  require(17 + static_cast<size_t>(n), length, "query answer text");
  return std::string(reinterpret_cast<const char*>(message + 17), n);
}

// The 64-bit sum keeps the comparison from wrapping. A nonzero size below 1 MiB only accumulates;
// reaching 1 MiB, or a size of 0 used as a flush, returns everything pending and restarts from 0.
// Example: 2^19, then 2^19 - 4, then 8 returns 2^20 + 4. With nothing pending the result is empty.
std::optional<uint32_t> AcknowledgeCounter::add(uint32_t size) {
  const uint64_t total = static_cast<uint64_t>(pending_) + size;
  if (size != 0 && total < kAcknowledgeEvery) {
    pending_ = static_cast<uint32_t>(total);
    return std::nullopt;
  }
  pending_ = static_cast<uint32_t>(total);
  if (pending_ == 0) return std::nullopt;
  return take();
}

uint32_t AcknowledgeCounter::take() {
  const uint32_t value = pending_;
  pending_ = 0;
  return value;
}

}  // namespace protocol
}  // namespace media_client
