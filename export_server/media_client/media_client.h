// The media-server client `velmo::RTP1`: plays one recorded file at a time
// from the media server over one socket transport, on the calling thread.
// Every call that talks to the server blocks (bounded by the send and
// receive time-outs), transport failures and error replies become
// exceptions, and frame data are handed out as pointers into the receive
// buffer, valid until the next call that receives.
//
// Typical use (the playlist): open_file, set_speed(0), seek once, then
// resume(N) followed by N read_next calls, repeatedly, and close.
// Not thread-safe: one thread at a time uses a client and its sessions.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "export_server/media_client/media_protocol.h"
#include "export_server/media_client/socket_transport.h"
#include "export_server/media_types/media_info.h"

namespace video {
struct frame_t {
  std::vector<uint8_t> data;
  boost::posix_time::time_duration time{0, 0, 0};
  bool key = false;
};
}  // namespace video

namespace audio {
struct frame_t {
  std::vector<uint8_t> data;
};
}  // namespace audio

namespace media_client {

// The last received frame, filled by read_next.
struct FrameInfo {
  int32_t kind = 0;  // video: the frame kind byte (1 = key frame); audio: 2
  int64_t time = 0;  // ms from the start of the file
  uint32_t size = 0;
  const uint8_t* data = nullptr;  // into the receive buffer
};

// An unexpected error reply: its code byte and detail.
class LogicException : public std::logic_error {
 public:
  LogicException(uint8_t code, int32_t detail);
  uint8_t code() const { return code_; }
  int32_t detail() const { return detail_; }

 private:
  uint8_t code_;
  int32_t detail_;
};

// A failed transport call: its result code and the system's error.
class TransportException : public std::exception {
 public:
  TransportException(int32_t code, int32_t os_code);
  const char* what() const noexcept override { return text_.c_str(); }
  int32_t code() const { return code_; }
  int32_t os_code() const { return os_code_; }

 private:
  int32_t code_;
  int32_t os_code_;
  std::string text_;
};

// The connection is gone (no socket, or the peer hung up).
class DisconnectException : public TransportException {
 public:
  DisconnectException() : TransportException(kDisconnect, 0) {}
};

class idisposable_t {
 public:
  virtual void dispose() = 0;
  virtual ~idisposable_t();
};

using log_function_t = std::function<void(int level, const std::string& text)>;
using video_source_t = std::function<video::frame_t()>;
using video_sink_t = std::function<void(video::frame_t)>;
using audio_source_t = std::function<audio::frame_t()>;
using audio_sink_t = std::function<void(audio::frame_t)>;

// Registration of the push style's frame functions.
class reg_t : public idisposable_t {
 public:
  virtual void set_video_source(video_source_t f) = 0;
  virtual void set_audio_source(audio_source_t f) = 0;
  virtual void set_video_sink(video_sink_t f) = 0;
  virtual void set_audio_sink(audio_sink_t f) = 0;
};

struct dispose_deleter {
  void operator()(idisposable_t* p) const {
    if (p != nullptr) p->dispose();
  }
};
using session_ptr = std::unique_ptr<reg_t, dispose_deleter>;

class client_t : public idisposable_t {
 public:
  virtual void set_logger(log_function_t log) = 0;
  virtual int32_t set_timeouts(int32_t send_ms, int32_t receive_ms) = 0;
  virtual int32_t set_timeout(int64_t seconds) = 0;
  virtual Result open(const std::string& address, int32_t port, const std::wstring& path) = 0;
  virtual void close() = 0;
  virtual void command_0307() = 0;
  virtual void resume(int32_t frames) = 0;
  virtual void seek(const int64_t* position_us, bool flag) = 0;
  virtual void set_speed(double speed) = 0;
  // 1 video frame, 3 video frame of the second form, 2 audio frame, 0 end
  // of file, -1 for a null pointer.
  virtual int32_t read_next(FrameInfo* out) = 0;
  virtual bool poll(bool with_codec_data) = 0;
  virtual bool poll() = 0;
  virtual session_ptr make_session() = 0;
  virtual Result open_file(const std::string& address, int32_t port, const std::wstring& path) = 0;
  virtual int32_t reserved(uint32_t, uint32_t) = 0;
  virtual int32_t RunQuery(const std::string& query, std::string& answer) = 0;
  virtual void command_1007(int32_t first, int32_t second) = 0;
};

// The commit the media client was built from (40 hex digits).
std::string commit();

}  // namespace media_client

namespace velmo {

class RTP1 : public media_client::client_t {
 public:
  RTP1();
  // Releases everything; the socket is closed without a close request.
  ~RTP1() override;
  RTP1(const RTP1&) = delete;
  RTP1& operator=(const RTP1&) = delete;

  // Closes an open file (close request), then deletes the object.
  void dispose() override;
  void set_logger(media_client::log_function_t log) override;
  // Each value 0 becomes 3000; applied to the socket now when there is one
  // (its transport code; 3 without a socket) and at every open.
  int32_t set_timeouts(int32_t send_ms, int32_t receive_ms) override;
  int32_t set_timeout(int64_t seconds) override;
  // open_file that throws std::runtime_error for status 1 and 2.
  media_client::Result open(const std::string& address, int32_t port,
                            const std::wstring& path) override;
  void close() override;
  void command_0307() override;
  void resume(int32_t frames) override;
  // Drops every message until the seek acknowledgement.
  void seek(const int64_t* position_us, bool flag) override;
  void set_speed(double speed) override;
  int32_t read_next(media_client::FrameInfo* out) override;
  bool poll(bool with_codec_data) override;
  bool poll() override { return poll(false); }
  media_client::session_ptr make_session() override;
  // Status 1 (no connection, error = transport code) and 2 (missing or
  // unsupported file) are returned, not thrown.
  media_client::Result open_file(const std::string& address, int32_t port,
                                 const std::wstring& path) override;
  int32_t reserved(uint32_t, uint32_t) override { return 0; }
  int32_t RunQuery(const std::string& query, std::string& answer) override;
  void command_1007(int32_t first, int32_t second) override;

  // Every wait on the server from now on also ends, within 50 ms, when the
  // flag is set: the call throws TransportException(kCancelled) and the
  // connection is closed (socket_transport.h).
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> cancel) {
    transport_.set_cancel_flag(std::move(cancel));
  }

  bool connected() const { return connected_; }
  bool opened() const { return opened_; }
  int32_t send_timeout() const { return send_timeout_; }
  int32_t receive_timeout() const { return receive_timeout_; }

  // Used by the sessions.
  void install_video_source(media_client::video_source_t f) { video_source_ = std::move(f); }
  void install_video_sink(media_client::video_sink_t f) { video_sink_ = std::move(f); }
  void install_audio_source(media_client::audio_source_t f) { audio_source_ = std::move(f); }
  void install_audio_sink(media_client::audio_sink_t f) { audio_sink_ = std::move(f); }
  void install_default_functions();

 private:
  // Frame times travel as uint32 microseconds and wrap after 71 minutes;
  // this keeps the full time of a stream across wraps.
  class Clock {
   public:
    void reset(int64_t at_us) { last_us_ = at_us; }
    int64_t next(uint32_t wire_us);

   private:
    int64_t last_us_ = 0;
  };

  void check(int32_t result);
  void send_request(const media_client::protocol::Request& request);
  void receive_message();
  uint32_t received_length() const;
  void count_for_acknowledge(uint32_t size);
  int32_t apply_timeouts();
  media_client::protocol::FrameReply frame_reply();

  media_client::video_source_t video_source_;
  media_client::video_sink_t video_sink_;
  media_client::audio_source_t audio_source_;
  media_client::audio_sink_t audio_sink_;
  media_client::SocketSendRecive transport_;
  media_client::Result description_;
  bool connected_ = false;
  bool opened_ = false;
  int32_t send_timeout_ = 5000;
  int32_t receive_timeout_ = 5000;
  media_client::protocol::AcknowledgeCounter unacknowledged_;
  media_client::log_function_t log_;
  Clock video_clock_;
  Clock audio_clock_;
};

// Registration of one client's push-style frame functions.
class session_t : public media_client::reg_t {
 public:
  explicit session_t(RTP1* client) : client_(client) {}
  // Reinstalls the client's four default frame functions, then deletes the
  // session.
  void dispose() override;
  void set_video_source(media_client::video_source_t f) override;
  void set_audio_source(media_client::audio_source_t f) override;
  void set_video_sink(media_client::video_sink_t f) override;
  void set_audio_sink(media_client::audio_sink_t f) override;

 private:
  RTP1* client_;
};

}  // namespace velmo
