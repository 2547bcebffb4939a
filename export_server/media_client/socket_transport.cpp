/*
 * Implements the transport over blocking POSIX TCP sockets: create makes the socket, connect
 * reaches the peer, and then send and receive move whole length-prefixed messages. Every wait on
 * the peer goes through waitFor, which polls in slices so that an optional shared cancel flag is
 * noticed, and readinessResult turns the outcome into a transport code. receive reads the
 * four-byte length first, grows the single owned buffer when needed, and reads the rest with
 * read_exact, so message() and message_length() describe the last message. The last system error
 * stays in error_ for last_error.
 */
#include "export_server/media_client/socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace media_client {
namespace {

// setTimeout writes this in place of 0, so a zero option never reaches the kernel, where it would
// mean no time-out.
constexpr int kDefaultTimeoutMs = 3000;
// The most buffers one send gathers; a larger count is refused with kErrorSend.
constexpr int kMaxSendBuffers = 4;

// Splits ms into seconds and microseconds: 1500 gives 1 s and 500000 us.
timeval toTimeval(int32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// The inverse of toTimeval: 1 s and 500000 us give 1500.
int32_t fromTimeval(const timeval& tv) {
  return static_cast<int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

bool getInt(int s, int option, int32_t* out) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(s, SOL_SOCKET, option, &value, &size) != 0) return false;
  *out = value;
  return true;
}

bool getTimeout(int s, int option, int32_t* out) {
  timeval tv{};
  socklen_t size = sizeof tv;
  if (::getsockopt(s, SOL_SOCKET, option, &tv, &size) != 0) return false;
  *out = fromTimeval(tv);
  return true;
}

bool setInt(int s, int option, int32_t value) {
  const int v = value;
  return ::setsockopt(s, SOL_SOCKET, option, &v, sizeof v) == 0;
}

bool setTimeout(int s, int option, int32_t ms) {
  const timeval tv = toTimeval(ms == 0 ? kDefaultTimeoutMs : ms);
  return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Little-endian length from the first four bytes: 14 00 00 00 gives 14.
uint32_t readLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Outcome of a readiness wait.
enum class Ready { kYes, kTimeout, kHangUp, kFailed, kCancelled };

// How often a wait looks at its cancel flag.
constexpr int kCancelSliceMs = 50;

// Waits for the events up to timeout_ms (-1: no limit). With a cancel flag
// the wait is cut into slices, so that a flag set by another thread ends it
// within one slice.
Ready waitFor(int s, short events, int timeout_ms, const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout_ms is clamped to 0 here, but the deadline is only checked when timeout_ms
  // >= 0.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (cancel != nullptr && cancel->load()) return Ready::kCancelled;
    int slice = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      slice = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    // With a flag, no poll sleeps more than 50 ms: a 120 ms time-out polls 50, 50 and then 20 ms,
    // and an unlimited one polls 50 ms again and again.
    if (cancel != nullptr) slice = slice < 0 ? kCancelSliceMs : std::min(slice, kCancelSliceMs);
    pollfd fd{s, events, 0};
    const int n = ::poll(&fd, 1, slice);
    if (n < 0) {
      // A signal restarts the slice against the same deadline, so the total wait is not extended.
      if (errno == EINTR) continue;
      return Ready::kFailed;
    }
    if (n > 0) {
      // The pending socket error becomes errno so that readinessResult and connect can record it;
      // a plain hang-up leaves 0.
      if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        int soerr = 0;
        socklen_t size = sizeof soerr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &size);
        errno = soerr;
        return Ready::kHangUp;
      }
      // Only an asked-for event counts as ready; any other event is reported like a time-out.
      return (fd.revents & events) ? Ready::kYes : Ready::kTimeout;
    }
    // An empty slice loops back to check the flag unless the deadline has passed; a time-out of 0
    // ends here after a single poll.
    if (timeout_ms >= 0 && Clock::now() >= deadline) return Ready::kTimeout;
  }
}

// The result code of a readiness wait (kOk when ready); a failure's system
// error goes to error.
int32_t readinessResult(Ready ready, int32_t timeoutCode, int32_t& error) {
  // kFailed and kHangUp copy the errno that waitFor left, and the time-out code comes from the
  // caller so that receive can report kNotData for a zero wait.
  switch (ready) {
    case Ready::kYes: return kOk;
    case Ready::kFailed: error = errno; return kInvalidSocket;
    case Ready::kHangUp: error = errno; return kDisconnect;
    case Ready::kTimeout: return timeoutCode;
    case Ready::kCancelled: return kCancelled;
  }
  return kOk;
}

// The socket's time-out in ms as a wait takes it: -1 for none.
int socketTimeout(int s, int option) {
  // A receive or send time-out of 0 (none set), or a failed read of it, makes the wait unbounded
  // (-1), leaving only the flag to end it.
  int32_t ms = 0;
  if (!getTimeout(s, option, &ms) || ms <= 0) return -1;
  return ms;
}

}  // namespace

// Codes -1 to 11 index the table one up: 5 gives kNames[6], "TimeOutRecv". kBufferFailed and
// kCancelled fall outside the table and get the unknown text.
const char* result_name(int32_t code) {
  static const char* const kNames[] = {
      "nil",          "ok",          "NotData",   "InvalidParam",
      "InvalidSocket", "InvalidConnect", "TimeOutRecv", "TimeOutSend",
      "ErrorRecv",    "ErrorSend",   "InvalidGetSocketParam", "InvalidSetSocketParam",
      "Disconnect",
  };
  if (code >= kNil && code <= kDisconnect) return kNames[code + 1];
  // One text per thread, so a returned pointer stays valid until that thread's next unknown code.
  thread_local std::string unknown;
  unknown = "unknown( " + std::to_string(code) + " )";
  return unknown.c_str();
}

SendRecive::~SendRecive() = default;

// If calloc fails the capacity is 0, so the first receive allocates a buffer sized to its message.
SocketSendRecive::SocketSendRecive(uint32_t initial_capacity, uint32_t max_message)
    : buffer_(static_cast<uint8_t*>(std::calloc(initial_capacity, 1))),
      capacity_(buffer_ != nullptr ? initial_capacity : 0),
      max_message_(max_message) {}

SocketSendRecive::~SocketSendRecive() {
  std::free(buffer_);
  close();
}

int32_t SocketSendRecive::create() {
  // An earlier socket is shut down and closed, so the same object can call create again for a
  // fresh connection.
  close();
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    error_ = errno;
    return kInvalidSocket;
  }
  // Every message goes out whole in one send; waiting to coalesce small
  // requests (Nagle) would only stall a resume behind an acknowledgement
  // until the peer's delayed ACK.
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec; error_ is cleared so
  // last_error describes this socket.
  socket_ = s;
  error_ = 0;
  return kOk;
}

// Checks only that the text is a dotted IPv4 address, so names such as localhost are refused and
// no socket is needed.
int32_t SocketSendRecive::check_ip(const char* address) {
  in_addr parsed{};
  if (address == nullptr || ::inet_pton(AF_INET, address, &parsed) != 1) return kInvalidSocket;
  return kOk;
}

int32_t SocketSendRecive::connect(const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (address == nullptr || ::inet_pton(AF_INET, address, &to.sin_addr) != 1) {
    error_ = EINVAL;
    return kInvalidParam;
  }
  // A flag that is already set returns before any system call and leaves the socket unconnected.
  if (cancel_ && cancel_->load()) return kCancelled;
  // Without blocking, so that the wait is bounded by the send time-out (as
  // a blocking connect would be) and watched for a cancel.
  const int flags = ::fcntl(socket_, F_GETFL);
  ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int32_t result = kOk;
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
  if (r != 0 && errno != EINPROGRESS) {
    error_ = errno;
    result = kInvalidSocket;
  } else if (r != 0) {
    switch (waitFor(socket_, POLLOUT, socketTimeout(socket_, SO_SNDTIMEO), cancel_.get())) {
      case Ready::kCancelled:
        result = kCancelled;
        break;
      case Ready::kTimeout:
        error_ = ETIMEDOUT;
        result = kInvalidSocket;
        break;
      case Ready::kHangUp:
      case Ready::kFailed:
        error_ = errno;
        result = kInvalidSocket;
        break;
      case Ready::kYes: {
        // Writable means the attempt has ended, and SO_ERROR tells whether it succeeded, for
        // example ECONNREFUSED when nothing listens.
        int soerr = 0;
        socklen_t size = sizeof soerr;
        ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &soerr, &size);
        if (soerr != 0) {
          error_ = soerr;
          result = kInvalidSocket;
        }
        break;
      }
    }
  }
  ::fcntl(socket_, F_SETFL, flags);
  return result;
}

void SocketSendRecive::close_socket(socket_t s) {
  if (s == kInvalidSocketHandle) return;
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

void SocketSendRecive::close() {
  // The handle is reset so that a second close, or the destructor, does nothing more.
  if (socket_ == kInvalidSocketHandle) return;
  close_socket(socket_);
  socket_ = kInvalidSocketHandle;
}

int32_t SocketSendRecive::get_options(SocketOptions* options) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  if (options == nullptr) return kInvalidParam;
  *options = SocketOptions{};
  const bool ok = getInt(socket_, SO_KEEPALIVE, &options->keepalive) &&
                  getTimeout(socket_, SO_RCVTIMEO, &options->receive_timeout) &&
                  getInt(socket_, SO_RCVBUF, &options->receive_buffer) &&
                  getTimeout(socket_, SO_SNDTIMEO, &options->send_timeout) &&
                  getInt(socket_, SO_SNDBUF, &options->send_buffer);
  if (!ok) {
    error_ = errno;
    return kInvalidGetSocketParam;
  }
  // A stream socket has no message size limit.
  options->max_message_size = INT32_MAX;
  return kOk;
}

int32_t SocketSendRecive::set_options(const SocketOptions* options) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  if (options == nullptr) return kInvalidParam;
  // A failure stops the chain with the earlier options already applied; time-outs of 0 are written
  // as 3000 ms by setTimeout.
  const bool ok = setInt(socket_, SO_KEEPALIVE, options->keepalive) &&
                  setTimeout(socket_, SO_RCVTIMEO, options->receive_timeout) &&
                  setInt(socket_, SO_RCVBUF, options->receive_buffer) &&
                  setTimeout(socket_, SO_SNDTIMEO, options->send_timeout) &&
                  setInt(socket_, SO_SNDBUF, options->send_buffer);
  if (!ok) {
    error_ = errno;
    return kInvalidSetSocketParam;
  }
  return kOk;
}

int32_t SocketSendRecive::attach(socket_t s) {
  if (s == kInvalidSocketHandle) return kInvalidSocket;
  socket_ = s;
  return kOk;
}

int32_t SocketSendRecive::last_error() const {
  // Without a socket this gives the result code kInvalidSocket, not a system error.
  return socket_ == kInvalidSocketHandle ? kInvalidSocket : error_;
}

uint32_t SocketSendRecive::message_length() const {
  // Before the first receive the calloc'd buffer gives 0.
  return buffer_ != nullptr ? readLength(buffer_) : 0;
}

int32_t SocketSendRecive::send(const SendBuffer* buffers, int count, int timeout_ms) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  error_ = 0;
  const int32_t ready = readinessResult(waitFor(socket_, POLLOUT, timeout_ms, cancel_.get()),
                                       kTimeOutSend, error_);
  if (ready != kOk) return ready;
  // A count of 0 with null buffers is accepted and sends nothing.
  if (count < 0 || count > kMaxSendBuffers || (count > 0 && buffers == nullptr)) {
    error_ = EINVAL;
    return kErrorSend;
  }
  // Local copies of pointers and lengths: the loop below advances these, never the caller's
  // SendBuffer array.
  iovec parts[kMaxSendBuffers];
  size_t left = 0;
  for (int i = 0; i < count; ++i) {
    parts[i].iov_base = const_cast<void*>(buffers[i].buf);
    parts[i].iov_len = buffers[i].len;
    left += buffers[i].len;
  }
  // One gathering send; a blocking send returns early only when its socket
  // time-out strikes or a signal arrives, so the rest follows in a loop.
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = static_cast<size_t>(count);
  // With a cancel flag the send does not block: a full send buffer is
  // waited for like the first readiness, watched for the cancel.
  const int dontWait = cancel_ ? MSG_DONTWAIT : 0;
  while (left > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure (kErrorSend) instead of a SIGPIPE for
    // the process.
    const ssize_t sent = ::sendmsg(socket_, &msg, MSG_NOSIGNAL | dontWait);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // Only a non-blocking send meets EAGAIN here; it waits for space within timeout_ms and then
      // retries the remaining bytes.
      if (dontWait != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int32_t waited =
            readinessResult(waitFor(socket_, POLLOUT, timeout_ms, cancel_.get()), kTimeOutSend, error_);
        if (waited == kOk) continue;
        return waited;
      }
      error_ = errno;
      return kErrorSend;
    }
    left -= static_cast<size_t>(sent);
    size_t done = static_cast<size_t>(sent);
    // Drops fully sent parts and trims a partly sent one: with parts of 10 and 4 bytes and 12
    // sent, the first goes and the last 2 bytes of the second remain.
    while (done > 0 && msg.msg_iovlen > 0) {
      if (done >= msg.msg_iov->iov_len) {
        done -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      } else {
        msg.msg_iov->iov_base = static_cast<uint8_t*>(msg.msg_iov->iov_base) + done;
        msg.msg_iov->iov_len -= done;
        done = 0;
      }
    }
  }
  return kOk;
}

// Loops until count bytes have arrived, so a message that comes in pieces, even a split length
// prefix, is joined.
int32_t SocketSendRecive::read_exact(uint8_t* to, size_t count) {
  while (count > 0) {
    if (cancel_) {
      // Each read waits at most the socket's receive time-out, as the
      // blocking read would, but watched for the cancel.
      const Ready ready =
          waitFor(socket_, POLLIN, socketTimeout(socket_, SO_RCVTIMEO), cancel_.get());
      if (ready == Ready::kCancelled) return kCancelled;
      // A time-out becomes a read error with EAGAIN, as a blocking recv reports when SO_RCVTIMEO
      // strikes.
      if (ready == Ready::kTimeout) {
        error_ = EAGAIN;
        return kErrorRecv;
      }
    }
    const ssize_t got = ::recv(socket_, to, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return kErrorRecv;
    }
    // End of stream before count bytes, anywhere in the message, gives kDisconnect.
    if (got == 0) return kDisconnect;
    to += got;
    count -= static_cast<size_t>(got);
  }
  return kOk;
}

int32_t SocketSendRecive::receive(int timeout_ms) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  error_ = 0;
  // A zero time-out is a poll for data: nothing there gives kNotData, and any other expiry gives
  // kTimeOutRecv.
  const int32_t ready =
      readinessResult(waitFor(socket_, POLLIN | POLLPRI, timeout_ms, cancel_.get()),
                      timeout_ms == 0 ? kNotData : kTimeOutRecv, error_);
  if (ready != kOk) return ready;
  uint8_t head[4];
  int32_t r = read_exact(head, sizeof head);
  if (r != kOk) return r;
  const uint32_t length = readLength(head);
  // Below the 9-byte minimum only the four length bytes are consumed, so the next receive starts
  // at whatever follows them.
  if (length < 9) return kDisconnect;
  if (length > capacity_) {
    // L + 4 must fit in 32 bits, and the message must stay below the cap.
    if (length > max_message_ || length > UINT32_MAX - 4) return kBufferFailed;
    // The old buffer is replaced only after malloc succeeds; capacity records the message length
    // while four bytes more are allocated.
    auto* bigger = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 4));
    if (bigger == nullptr) return kBufferFailed;
    std::free(buffer_);
    buffer_ = bigger;
    capacity_ = length;
  }
  // The length is copied to the front, so message() starts at the length field and the body
  // follows at offset 4.
  std::memcpy(buffer_, head, sizeof head);
  // Reads the length minus 4 remaining bytes, so a 9-byte message reads 5 more.
  return read_exact(buffer_ + 4, length - 4);
}

}  // namespace media_client
