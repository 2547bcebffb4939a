#include "export_server/media_client/socket_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace media_client {
namespace {

constexpr int kDefaultTimeoutMs = 3000;
constexpr int kMaxSendBuffers = 4;

timeval toTimeval(int32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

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

uint32_t readLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Outcome of a readiness wait.
enum class Ready { kYes, kTimeout, kHangUp, kFailed };

Ready waitFor(int s, short events, int timeout_ms) {
  pollfd fd{s, events, 0};
  int n;
  do {
    n = ::poll(&fd, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Ready::kFailed;
  if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    int soerr = 0;
    socklen_t size = sizeof soerr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &size);
    errno = soerr;
    return Ready::kHangUp;
  }
  if (n == 0 || !(fd.revents & events)) return Ready::kTimeout;
  return Ready::kYes;
}

}  // namespace

const char* result_name(int32_t code) {
  static const char* const kNames[] = {
      "nil",          "ok",          "NotData",   "InvalidParam",
      "InvalidSocket", "InvalidConnect", "TimeOutRecv", "TimeOutSend",
      "ErrorRecv",    "ErrorSend",   "InvalidGetSocketParam", "InvalidSetSocketParam",
      "Disconnect",
  };
  if (code >= kNil && code <= kDisconnect) return kNames[code + 1];
  thread_local std::string unknown;
  unknown = "unknown( " + std::to_string(code) + " )";
  return unknown.c_str();
}

SendRecive::~SendRecive() = default;

SocketSendRecive::SocketSendRecive(uint32_t initial_capacity, uint32_t max_message)
    : buffer_(static_cast<uint8_t*>(std::calloc(initial_capacity, 1))),
      capacity_(buffer_ != nullptr ? initial_capacity : 0),
      max_message_(max_message) {}

SocketSendRecive::~SocketSendRecive() {
  std::free(buffer_);
  close();
}

int32_t SocketSendRecive::create() {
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
  socket_ = s;
  error_ = 0;
  return kOk;
}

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
  int r;
  do {
    r = ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    error_ = errno;
    return kInvalidSocket;
  }
  return kOk;
}

void SocketSendRecive::close_socket(socket_t s) {
  if (s == kInvalidSocketHandle) return;
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

void SocketSendRecive::close() {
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
  return socket_ == kInvalidSocketHandle ? kInvalidSocket : error_;
}

uint32_t SocketSendRecive::message_length() const {
  return buffer_ != nullptr ? readLength(buffer_) : 0;
}

int32_t SocketSendRecive::send(const SendBuffer* buffers, int count, int timeout_ms) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  error_ = 0;
  switch (waitFor(socket_, POLLOUT, timeout_ms)) {
    case Ready::kFailed: error_ = errno; return kInvalidSocket;
    case Ready::kHangUp: error_ = errno; return kDisconnect;
    case Ready::kTimeout: return kTimeOutSend;
    case Ready::kYes: break;
  }
  if (count < 0 || count > kMaxSendBuffers || (count > 0 && buffers == nullptr)) {
    error_ = EINVAL;
    return kErrorSend;
  }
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
  while (left > 0) {
    const ssize_t sent = ::sendmsg(socket_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return kErrorSend;
    }
    left -= static_cast<size_t>(sent);
    size_t done = static_cast<size_t>(sent);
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

int32_t SocketSendRecive::read_exact(uint8_t* to, size_t count) {
  while (count > 0) {
    const ssize_t got = ::recv(socket_, to, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return kErrorRecv;
    }
    if (got == 0) return kDisconnect;
    to += got;
    count -= static_cast<size_t>(got);
  }
  return kOk;
}

int32_t SocketSendRecive::receive(int timeout_ms) {
  if (socket_ == kInvalidSocketHandle) return kInvalidSocket;
  error_ = 0;
  switch (waitFor(socket_, POLLIN | POLLPRI, timeout_ms)) {
    case Ready::kFailed: error_ = errno; return kInvalidSocket;
    case Ready::kHangUp: error_ = errno; return kDisconnect;
    case Ready::kTimeout: return timeout_ms == 0 ? kNotData : kTimeOutRecv;
    case Ready::kYes: break;
  }
  uint8_t head[4];
  int32_t r = read_exact(head, sizeof head);
  if (r != kOk) return r;
  const uint32_t length = readLength(head);
  if (length < 9) return kDisconnect;
  if (length > capacity_) {
    // L + 4 must fit in 32 bits, and the message must stay below the cap.
    if (length > max_message_ || length > UINT32_MAX - 4) return kBufferFailed;
    auto* bigger = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 4));
    if (bigger == nullptr) return kBufferFailed;
    std::free(buffer_);
    buffer_ = bigger;
    capacity_ = length;
  }
  std::memcpy(buffer_, head, sizeof head);
  return read_exact(buffer_ + 4, length - 4);
}

}  // namespace media_client
