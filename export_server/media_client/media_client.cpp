/*
 * Implements the media-server client: its exception types, a clock that extends 32-bit wire times,
 * and RTP1, which opens one recorded file over the socket transport, sends requests and turns
 * received messages into frames. Every server exchange goes through check, which turns transport
 * results into exceptions and closes the socket on a disconnect or a cancel. open_file resets both
 * clocks to 0 and seek resets them to the sought time, and then each received frame time is
 * extended through its clock. Counted video bytes build up in unacknowledged_ and leave either in
 * acknowledge requests or inside the next resume. Sessions install push-style frame functions into
 * the client and restore the defaults on dispose.
 */
#include "export_server/media_client/media_client.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace media_client {

// The detail is printed as unsigned, so a detail of -1 appears as 4294967295.
LogicException::LogicException(uint8_t code, int32_t detail)
    : std::logic_error("something wrong: " + std::to_string(code) +
                       ", last error: " + std::to_string(static_cast<uint32_t>(detail))),
      code_(code),
      detail_(detail) {}

// The text is built once here, so the pointer returned by what() stays valid for the exception's
// whole life.
TransportException::TransportException(int32_t code, int32_t os_code)
    : code_(code),
      os_code_(os_code),
      text_(std::string("transport error: ") + result_name(code) +
            ", os code: " + std::to_string(os_code)) {}

idisposable_t::~idisposable_t() = default;

std::string commit() { return MEDIA_CLIENT_COMMIT; }

}  // namespace media_client

namespace velmo {

using media_client::FrameInfo;
using media_client::Result;
namespace protocol = media_client::protocol;

namespace {

// Passed to the transport's constructor.
constexpr uint32_t kInitialBuffer = 0x80000;
// Set as the socket's receive buffer option at every open_file.
constexpr int32_t kReceiveBufferOption = 0x200000;
constexpr int32_t kDefaultTimeoutMs = 3000;

// Each default is built once as a function-local static, so every install_default_functions copies
// the same objects. Sources return empty frames and sinks drop what they get.
const media_client::video_source_t& defaultVideoSource() {
  static const media_client::video_source_t f = [] { return video::frame_t{}; };
  return f;
}
const media_client::video_sink_t& defaultVideoSink() {
  static const media_client::video_sink_t f = [](video::frame_t) {};
  return f;
}
const media_client::audio_source_t& defaultAudioSource() {
  static const media_client::audio_source_t f = [] { return audio::frame_t{}; };
  return f;
}
const media_client::audio_sink_t& defaultAudioSink() {
  static const media_client::audio_sink_t f = [](audio::frame_t) {};
  return f;
}

// Only zero is replaced: orDefault(0) is 3000, while orDefault(-1) stays -1.
int32_t orDefault(int32_t ms) { return ms == 0 ? kDefaultTimeoutMs : ms; }

// The caller's speed truncated toward zero; what no int64 holds is 0 or
// the nearest bound.
int64_t truncatedSpeed(double speed) {
  // NaN and the infinities give 0 instead of an undefined cast. Otherwise 2.7 gives 2 and -2.7
  // gives -2.
  if (!std::isfinite(speed)) return 0;
  if (speed >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (speed <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(speed);
}

}  // namespace

// Keeps the high bits of the last time and replaces the low 32 bits with wire_us, then moves by
// one wrap period when the result jumps more than half a period. Example: last 4294000000, wire
// 1000000 gives 1000000, which is below last - 2147483648, so the result is 4295967296.
int64_t RTP1::Clock::next(uint32_t wire_us) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  constexpr int64_t kHalf = kWrap / 2;
  // A negative last time is treated as 0 for the base.
  const int64_t last = last_us_ < 0 ? 0 : last_us_;
  int64_t t = (last & ~(kWrap - 1)) + wire_us;
  if (t < last - kHalf) {
    t += kWrap;
  } else if (t > last + kHalf && t >= kWrap) {
    t -= kWrap;
  }
  // Stored even after a step backwards, so the next frame is compared with this one.
  last_us_ = t;
  return t;
}

// The no-op logger means log_ is never an empty function when it is called.
RTP1::RTP1() : transport_(kInitialBuffer), log_([](int, const std::string&) {}) {
  install_default_functions();
}

RTP1::~RTP1() = default;

void RTP1::install_default_functions() {
  video_source_ = defaultVideoSource();
  video_sink_ = defaultVideoSink();
  audio_source_ = defaultAudioSource();
  audio_sink_ = defaultAudioSink();
}

// Owning this in a unique_ptr deletes the object on every way out, so the object must come from
// new.
void RTP1::dispose() {
  std::unique_ptr<RTP1> self(this);
  if (opened_) {
    try {
      close();
    } catch (const std::exception&) {
      // The connection is going away with the object.
    }
  }
}

void RTP1::set_logger(media_client::log_function_t log) { log_ = std::move(log); }

// Reads the current options first, so settings such as the receive buffer are kept. If the read
// fails, nothing is set.
int32_t RTP1::apply_timeouts() {
  media_client::SocketOptions options;
  const int32_t r = transport_.get_options(&options);
  if (r != media_client::kOk) return r;
  options.send_timeout = send_timeout_;
  options.receive_timeout = receive_timeout_;
  return transport_.set_options(&options);
}

// The values are stored before they are applied. When there is no socket yet, open_file still uses
// them later.
int32_t RTP1::set_timeouts(int32_t send_ms, int32_t receive_ms) {
  send_timeout_ = orDefault(send_ms);
  receive_timeout_ = orDefault(receive_ms);
  return apply_timeouts();
}

// seconds * 1000 is computed as uint64 and cut to 32 bits, so 5 gives 5000 and 0 gives the 3000
// default.
int32_t RTP1::set_timeout(int64_t seconds) {
  const auto ms =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000));
  send_timeout_ = orDefault(ms);
  receive_timeout_ = orDefault(ms);
  return apply_timeouts();
}

void RTP1::check(int32_t result) {
  // kNotData is not a failure here; the callers then read whatever message length the transport
  // reports.
  if (result == media_client::kOk || result == media_client::kNotData) return;
  // The socket is closed and the client is marked disconnected before the throw, so a later
  // open_file starts from scratch.
  if (result == media_client::kInvalidSocket || result == media_client::kDisconnect) {
    transport_.close();
    connected_ = false;
    throw media_client::DisconnectException();
  }
  if (result == media_client::kCancelled) {
    // A message may be half read: the connection is of no further use.
    transport_.close();
    connected_ = false;
  }
  // Failures other than a disconnect or a cancel leave the socket open and connected_ unchanged.
  throw media_client::TransportException(result, transport_.last_error());
}

void RTP1::send_request(const protocol::Request& request) {
  const media_client::SendBuffer buffer{static_cast<uint32_t>(request.size()), request.data()};
  check(transport_.send(&buffer, 1, send_timeout_));
}

void RTP1::receive_message() { check(transport_.receive(receive_timeout_)); }

uint32_t RTP1::received_length() const { return transport_.message_length(); }

protocol::FrameReply RTP1::frame_reply() {
  return protocol::read_frame(transport_.message(), received_length());
}

// An acknowledge is sent only when the counter's add yields a byte count.
void RTP1::count_for_acknowledge(uint32_t size) {
  if (const auto bytes = unacknowledged_.add(size)) {
    send_request(protocol::make_acknowledge(*bytes));
  }
}

Result RTP1::open_file(const std::string& address, int32_t port, const std::wstring& path) {
  if (opened_) {
    try {
      close();
    } catch (const std::exception&) {
      // The old file is given up; the new connection replaces it.
    }
  }
  // Cleared even when nothing was open, so a failure below leaves the client not opened.
  opened_ = false;
  check(transport_.create());

  media_client::SocketOptions options;
  // Unlike in apply_timeouts, the results of get_options and set_options are ignored here.
  transport_.get_options(&options);
  options.receive_timeout = receive_timeout_;
  options.send_timeout = send_timeout_;
  options.receive_buffer = kReceiveBufferOption;
  transport_.set_options(&options);

  const int32_t connectResult = transport_.connect(address.c_str(), port);
  // A cancellation throws through check. Any other connect failure comes back as status
  // server_not_found, with the transport code in error.
  if (connectResult == media_client::kCancelled) check(connectResult);
  if (connectResult != media_client::kOk) {
    Result failed;
    failed.status = media_client::server_not_found;
    failed.error = connectResult;
    return failed;
  }
  connected_ = true;
  log_(4, "open " + std::to_string(transport_.socket()));

  const std::string encoded = protocol::encode_path(path);
  // The count is half the encoded byte size minus one: a 20-byte encoding announces 9.
  const auto header = protocol::make_open_header(encoded.size() / 2 - 1);
  const media_client::SendBuffer buffers[2] = {
      {static_cast<uint32_t>(header.size()), header.data()},
      {static_cast<uint32_t>(encoded.size()), encoded.data()}};
  // The header and the path go out together in one send call.
  const int32_t sent = transport_.send(buffers, 2, send_timeout_);
  log_(4, "open send " + std::to_string(send_timeout_) + " msec.");
  check(sent);

  // This receive bypasses check, so any result other than kOk (even kNotData) closes the socket
  // and throws.
  const int32_t received = transport_.receive(receive_timeout_);
  log_(4, "open receive " + std::to_string(receive_timeout_) + " msec.");
  if (received != media_client::kOk) {
    // Read before the socket is closed, so the code belongs to the failed receive.
    const int32_t osCode = transport_.last_error();
    transport_.close();
    connected_ = false;
    if (received == media_client::kInvalidSocket || received == media_client::kDisconnect) {
      throw media_client::DisconnectException();
    }
    throw media_client::TransportException(received, osCode);
  }

  const uint32_t length = received_length();
  // Replies longer than the array throw std::logic_error rather than overflow the copy.
  if (length > protocol::kMaxFileInfoSize) throw std::logic_error("Big response (>10'240)");
  std::array<uint8_t, protocol::kMaxFileInfoSize> reply;
  std::memcpy(reply.data(), transport_.message(), length);

  const protocol::ReplyHeader h = protocol::read_header(reply.data(), length);
  if (h.type == protocol::kFileInfo) {
    Result description = protocol::read_file_info(reply.data(), length);
    description_ = description;
    opened_ = true;
    // Zeroed clocks let the first frame times near the start extend correctly.
    video_clock_.reset(0);
    audio_clock_.reset(0);
    return description;
  }
  if (h.type == protocol::kError) {
    const protocol::ErrorReply e = protocol::read_error(reply.data(), length);
    // Error codes 1, 3 and 4 become status file_not_found, and the connection stays up. Any other
    // error code throws.
    if (e.code == 1 || e.code == 3 || e.code == 4) {
      Result missing;
      missing.status = media_client::file_not_found;
      return missing;
    }
    throw media_client::LogicException(e.code, static_cast<int32_t>(e.detail));
  }
  throw std::logic_error("no information about this file");
}

Result RTP1::open(const std::string& address, int32_t port, const std::wstring& path) {
  Result r = open_file(address, port, path);
  switch (r.status) {
    case media_client::opened:
      return r;
    case media_client::server_not_found:
      throw std::runtime_error("It couldn't connect to server because of " +
                               std::to_string(r.error));
    case media_client::file_not_found:
      throw std::runtime_error("File didn't find or it isn't supported");
    default:
      throw std::runtime_error("An unknown error");
  }
}

void RTP1::close() {
  // Cleared even when there is no connection.
  opened_ = false;
  if (!connected_) return;
  unacknowledged_.reset();
  // Cleared before the request, so a throwing send still leaves the client marked disconnected. No
  // reply is awaited.
  connected_ = false;
  send_request(protocol::make_request(protocol::kClose, 0));
  transport_.close();
}

void RTP1::command_0307() {
  send_request(protocol::make_request(protocol::kCommand0307, 0));
  // Adds 0 bytes, which may still make the counter yield an acknowledge.
  count_for_acknowledge(0);
}

void RTP1::command_1007(int32_t first, int32_t second) {
  send_request(protocol::make_command_1007(first, second));
}

void RTP1::resume(int32_t frames) {
  // The bytes taken from the counter travel inside the resume, so they are not acknowledged
  // separately.
  const auto request = protocol::make_resume(frames, unacknowledged_.take());
  send_request(request);
}

void RTP1::set_speed(double speed) { send_request(protocol::make_speed(truncatedSpeed(speed))); }

void RTP1::seek(const int64_t* position_us, bool flag) {
  // Throws before anything is sent.
  if (position_us == nullptr) throw std::invalid_argument("seek without a position");
  send_request(protocol::make_seek(static_cast<uint64_t>(*position_us), flag));
  // Frames still in flight from before the seek arrive first and are dropped.
  for (;;) {
    receive_message();
    const protocol::ReplyHeader h = protocol::read_header(transport_.message(), received_length());
    if (h.type == protocol::kSeekAck) {
      unacknowledged_.reset();
      // Clears the top bit so the clocks get a non-negative time. A positive position passes
      // through unchanged.
      const int64_t at = *position_us & 0x7FFFFFFFFFFFFFFFll;
      // Starting the clocks at the sought time matters near a wrap. Seeking to 4300000000 µs and
      // receiving wire time 4260000000 first gives 8554967296, which is more than half a period
      // ahead, so next returns 4260000000.
      video_clock_.reset(at);
      audio_clock_.reset(at);
      return;
    }
    if (h.type == protocol::kError) {
      const protocol::ErrorReply e = protocol::read_error(transport_.message(), received_length());
      throw media_client::LogicException(e.code, static_cast<int32_t>(e.detail));
    }
  }
}

int32_t RTP1::read_next(FrameInfo* out) {
  if (out == nullptr) return -1;
  receive_message();
  const uint8_t* message = transport_.message();
  const uint32_t length = received_length();
  const protocol::ReplyHeader h = protocol::read_header(message, length);
  switch (h.type) {
    case protocol::kVideoFrame:
    case protocol::kVideoFrame2:
    case protocol::kAudioFrame: {
      const protocol::FrameReply f = protocol::read_frame(message, length);
      const bool audioFrame = h.type == protocol::kAudioFrame;
      out->kind = f.kind;
      // The extended microseconds are divided down to milliseconds.
      out->time = (audioFrame ? audio_clock_ : video_clock_).next(f.time_us) / 1000;
      out->size = f.size;
      out->data = f.data;
      // Only the first video form with its counted flag set counts toward acknowledgement. The
      // second form and audio never count.
      if (h.type == protocol::kVideoFrame && f.counted) count_for_acknowledge(f.size);
      return h.type == protocol::kVideoFrame ? 1 : audioFrame ? 2 : 3;
    }
    case protocol::kError: {
      const protocol::ErrorReply e = protocol::read_error(message, length);
      throw media_client::LogicException(e.code, static_cast<int32_t>(e.detail));
    }
    case protocol::kEndOfFile:
      return 0;
    default:
      throw std::logic_error("unknown packet");
  }
}

bool RTP1::poll(bool with_codec_data) {
  receive_message();
  const uint8_t* message = transport_.message();
  const uint32_t length = received_length();
  const protocol::ReplyHeader h = protocol::read_header(message, length);
  switch (h.type) {
    case protocol::kVideoFrame:
    case protocol::kVideoFrame2: {
      const protocol::FrameReply f = protocol::read_frame(message, length);
      // The frame object comes from the installed source and is handed to the sink.
      video::frame_t frame = video_source_();
      frame.time = boost::posix_time::microseconds(video_clock_.next(f.time_us));
      frame.key = f.kind == 1;
      const std::vector<uint8_t>& codecData = description_.video.codec_data;
      // Cleared because the source's frame may already hold data.
      frame.data.clear();
      // The opened file's codec data goes in front of key frames only when asked for.
      if (with_codec_data && frame.key && !codecData.empty()) {
        frame.data.assign(codecData.begin(), codecData.end());
      }
      frame.data.insert(frame.data.end(), f.data, f.data + f.size);
      const uint32_t size = f.size;
      const bool counted = f.counted;
      video_sink_(std::move(frame));
      // Counted after the sink has taken the frame.
      if (counted) count_for_acknowledge(size);
      return true;
    }
    case protocol::kAudioFrame: {
      const protocol::FrameReply f = protocol::read_frame(message, length);
      // Audio frames get data only; the audio clock is not advanced here.
      audio::frame_t frame = audio_source_();
      frame.data.assign(f.data, f.data + f.size);
      audio_sink_(std::move(frame));
      return true;
    }
    case protocol::kError: {
      const protocol::ErrorReply e = protocol::read_error(message, length);
      throw media_client::LogicException(e.code, static_cast<int32_t>(e.detail));
    }
    case protocol::kEndOfFile:
      return false;
    default:
      throw std::logic_error("unknown packet");
  }
}

media_client::session_ptr RTP1::make_session() {
  // The session keeps a raw pointer to this client, so the client must outlive it.
  return media_client::session_ptr(new session_t(this));
}

int32_t RTP1::RunQuery(const std::string& query, std::string& answer) {
  log_(4, "RunQuery " + std::to_string(transport_.socket()));
  const auto header = protocol::make_query_header(static_cast<uint32_t>(query.size()));
  const media_client::SendBuffer buffers[2] = {
      {static_cast<uint32_t>(header.size()), header.data()},
      {static_cast<uint32_t>(query.size()), query.data()}};
  check(transport_.send(buffers, 2, send_timeout_));
  receive_message();
  // The reply type is not checked. The call returns 0 whenever nothing throws.
  answer = protocol::read_query_answer(transport_.message(), received_length());
  return 0;
}

void session_t::dispose() {
  // The defaults are restored before deletion, so the client never keeps the session's functions
  // after it is gone.
  client_->install_default_functions();
  delete this;
}

void session_t::set_video_source(media_client::video_source_t f) {
  client_->install_video_source(std::move(f));
}
void session_t::set_audio_source(media_client::audio_source_t f) {
  client_->install_audio_source(std::move(f));
}
void session_t::set_video_sink(media_client::video_sink_t f) {
  client_->install_video_sink(std::move(f));
}
void session_t::set_audio_sink(media_client::audio_sink_t f) {
  client_->install_audio_sink(std::move(f));
}

}  // namespace velmo
