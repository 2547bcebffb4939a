// The media server's messages (docs/media_server_protocol.md): request
// builders, reply readers and the acknowledgement rule of received frame
// data. All integers are little-endian; offsets count from the start of a
// message, whose first four bytes are its total length.
//
// Every reader takes the whole message with its length and checks each
// fixed field and each announced size against that length before reading:
// a reply shorter than its fields, or one whose announced sizes reach past
// its end, throws `media_client::ProtocolError` and is never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "export_server/media_types/media_info.h"

namespace media_client {

// A reply that does not hold what its header and sizes announce.
class ProtocolError : public std::logic_error {
 public:
  explicit ProtocolError(const std::string& what) : std::logic_error("malformed packet: " + what) {}
};

namespace protocol {

// Request codes: bytes 8-9 of a request as a little-endian uint16 (byte 8 is
// always 0x07, the mark of a request).
enum command_t : uint16_t {
  kOpen = 0x0107,
  kCommand0307 = 0x0307,
  kResume = 0x0407,
  kSpeed = 0x0507,
  kClose = 0x0607,
  kSeek = 0x0707,
  kCommand1007 = 0x1007,
  kAcknowledge = 0x6407,
  kQuery = 0xC807,
};

// Reply types: byte 8 of a reply.
enum reply_t : uint8_t {
  kVideoFrame2 = 0x02,
  kFileInfo = 0x03,
  kAudioFrame = 0x04,
  kError = 0x08,
  kEndOfFile = 0x09,
  kVideoFrame = 0x15,
  kSeekAck = 0x64,
};

constexpr uint32_t kRequestWord = 0x00010001;
constexpr size_t kRequestHeaderSize = 10;
constexpr size_t kRequestSize = 18;
constexpr size_t kReplyHeaderSize = 9;
constexpr size_t kMaxFileInfoSize = 10240;
// Acknowledgements go out at most once per this many counted bytes.
constexpr uint32_t kAcknowledgeEvery = 0x100000;

using Request = std::array<uint8_t, kRequestSize>;

// An 18-byte request with eight payload bytes from offset 10.
Request make_request(uint16_t command, uint64_t payload);
Request make_resume(int32_t frames, uint32_t received_bytes);
Request make_speed(int64_t speed);
// Bits 0-62 the position in microseconds, bit 63 the flag.
Request make_seek(uint64_t position_us, bool flag);
// The second argument at offset 10, the first at offset 14.
Request make_command_1007(int32_t first, int32_t second);
Request make_acknowledge(uint32_t bytes);

// The 10-byte header of an open request whose path has n UTF-16 units.
std::array<uint8_t, kRequestHeaderSize> make_open_header(size_t path_units);
// The path as UTF-16LE followed by a 16-bit zero.
std::string encode_path(const std::wstring& path);
// The 14-byte header of a query request (header word 1) for n text bytes.
std::array<uint8_t, 14> make_query_header(uint32_t text_size);

struct ReplyHeader {
  uint32_t length = 0;
  uint32_t word = 0;  // layout of a file information; frames: upper half 1 = counted
  uint8_t type = 0;
};
// REQUIRES nothing: a message shorter than 9 bytes throws.
ReplyHeader read_header(const uint8_t* message, size_t length);

struct FrameReply {
  uint8_t kind = 0;  // video: 1 key frame; audio: 2
  uint32_t time_us = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;  // into the message
  bool counted = false;           // counts toward the acknowledgement
};
// Type 0x15, 0x02 or 0x04 (by the header's type).
FrameReply read_frame(const uint8_t* message, size_t length);

struct ErrorReply {
  uint8_t code = 0;
  uint32_t detail = 0;
};
ErrorReply read_error(const uint8_t* message, size_t length);
// Name of an error code ("file not found", ...); "" for unused codes.
const char* error_name(uint8_t code);

// A file information reply (type 0x03) as a description with status 0:
// duration in whole milliseconds, video figures and codec data and, for
// layout 1, the audio figures. Other layouts give the defaults.
Result read_file_info(const uint8_t* message, size_t length);

// The answer of a query: n bytes at offset 17, n the uint32 at offset 9.
std::string read_query_answer(const uint8_t* message, size_t length);

// Counter of received, not yet acknowledged frame data.
class AcknowledgeCounter {
 public:
  // Counts a frame of `size` bytes; the number to acknowledge when the
  // count reaches 1 MiB (or size is 0 and something is pending).
  std::optional<uint32_t> add(uint32_t size);
  // What resume carries; the count restarts from 0.
  uint32_t take();
  void reset() { pending_ = 0; }
  uint32_t pending() const { return pending_; }

 private:
  uint32_t pending_ = 0;
};

}  // namespace protocol
}  // namespace media_client
