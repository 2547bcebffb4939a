// The message transport under the media-server client: one TCP connection,
// whole length-prefixed messages in and out, waits bounded by time-outs and
// every outcome reported as a small integer code (nothing is thrown, nothing
// is logged).
//
// A message, in both directions, is a uint32 little-endian total length that
// counts its own four bytes, followed by the body; it is at least 9 bytes
// long. The layout of the body belongs to the media protocol
// (media_protocol.h, docs/media_server_protocol.md).
//
// Blocking POSIX sockets stand in for WinSock: the WinSock error of a failed
// call is errno here. One object is used by one thread at a time, but its
// owner may give it a cancel flag that another thread sets: every wait on
// the peer (connect, send, receive, and each read inside a message) looks at
// the flag at least every 50 ms and gives up with kCancelled once it is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace media_client {

// Transport result codes.
enum SendReciveResult : int32_t {
  kNil = -1,  // never produced; the first row of the name table
  kOk = 0,
  kNotData = 1,         // receive with time-out 0 found no data
  kInvalidParam = 2,    // null options record, or an address that is not IPv4
  kInvalidSocket = 3,   // no socket, socket/connect failed, a readiness wait failed
  kInvalidConnect = 4,  // not produced by this implementation
  kTimeOutRecv = 5,     // no data within the receive time-out
  kTimeOutSend = 6,     // not writable within the send time-out
  kErrorRecv = 7,       // a read failed (its socket time-out included)
  kErrorSend = 8,       // the send failed
  kInvalidGetSocketParam = 9,
  kInvalidSetSocketParam = 10,
  kDisconnect = 11,    // peer hung up, announced length < 9, or closed mid-message
  kBufferFailed = -8,  // the receive buffer could not be enlarged
  kCancelled = -9,     // the cancel flag was set while waiting for the peer
};

// "nil", "ok", "NotData", ... by the table; any other code gives
// "unknown( <code> )", kept in a per-thread text that the next such call
// overwrites.
const char* result_name(int32_t code);

// The socket options the owner reads and writes. Time-outs in ms.
struct SocketOptions {
  int32_t keepalive = 0;
  int32_t receive_timeout = 0;  // written as 3000 when 0
  int32_t receive_buffer = 0;
  int32_t send_timeout = 0;  // written as 3000 when 0
  int32_t send_buffer = 0;
  int32_t max_message_size = 0;  // read only
};

// One buffer of a gathering send (the stand-in for WSABUF).
struct SendBuffer {
  uint32_t len;
  const void* buf;
};

using socket_t = int;
constexpr socket_t kInvalidSocketHandle = -1;

class SendRecive {
 public:
  virtual ~SendRecive();
  virtual int32_t create() = 0;
  virtual int32_t connect(const char* address, int port) = 0;
  virtual void close_socket(socket_t s) = 0;
  virtual void close() = 0;
  virtual int32_t get_options(SocketOptions* options) = 0;
  virtual int32_t set_options(const SocketOptions* options) = 0;
  virtual int32_t attach(socket_t s) = 0;
  virtual socket_t socket() const = 0;
  virtual int32_t reserved() = 0;
  virtual const uint8_t* message() const = 0;
  virtual int32_t send(const SendBuffer* buffers, int count, int timeout_ms) = 0;
  virtual int32_t receive(int timeout_ms) = 0;
  virtual int32_t check_ip(const char* address) = 0;
  virtual int32_t last_error() const = 0;
};

class SocketSendRecive : public SendRecive {
 public:
  // Messages longer than this are refused like a buffer that cannot grow
  // (kBufferFailed) before anything is allocated or read.
  static constexpr uint32_t kDefaultMaxMessage = 64u << 20;

  // REQUIRES: initial_capacity >= 9.
  explicit SocketSendRecive(uint32_t initial_capacity, uint32_t max_message = kDefaultMaxMessage);
  ~SocketSendRecive() override;  // frees the buffer, shuts down and closes the socket
  SocketSendRecive(const SocketSendRecive&) = delete;
  SocketSendRecive& operator=(const SocketSendRecive&) = delete;

  // A new IPv4 TCP socket; an open one is closed first.
  int32_t create() override;
  // Connect to a dotted IPv4 address (names are not resolved: 2), bounded
  // by the socket's send time-out (3, error ETIMEDOUT) and the cancel flag.
  int32_t connect(const char* address, int port) override;
  // Shuts down and closes the given socket, not the object's own.
  void close_socket(socket_t s) override;
  void close() override;
  int32_t get_options(SocketOptions* options) override;
  int32_t set_options(const SocketOptions* options) override;
  // Adopts a connected socket (an own one is not closed).
  int32_t attach(socket_t s) override;
  socket_t socket() const override { return socket_; }
  int32_t reserved() override { return 0; }
  // The last received message from its length on; valid until the next
  // receive, and not valid after a failed one.
  const uint8_t* message() const override { return buffer_; }
  // Waits for writability, then sends all buffers in one gathering send.
  int32_t send(const SendBuffer* buffers, int count, int timeout_ms) override;
  // Waits for data, then reads exactly one message into the buffer.
  int32_t receive(int timeout_ms) override;
  int32_t check_ip(const char* address) override;
  int32_t last_error() const override;

  // The flag watched by every wait from now on; null watches none.
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> cancel) {
    cancel_ = std::move(cancel);
  }

  uint32_t capacity() const { return capacity_; }
  // Total length of the last received message (its first four bytes).
  uint32_t message_length() const;

 private:
  int32_t read_exact(uint8_t* to, size_t count);

  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  socket_t socket_ = kInvalidSocketHandle;
  uint32_t max_message_;
  int32_t error_ = 0;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace media_client
