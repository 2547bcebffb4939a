// A scripted TCP peer on 127.0.0.1 for tests of socket clients: it listens
// on a free port, accepts connections one by one and reads and writes raw
// bytes. Calls block; a test runs the peer's script on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace test_support {

// A TCP port of 127.0.0.1 that nobody listens on (a connection is refused);
// 0 when none could be found.
inline int unusedLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(probe);  // never listened on, so connections to it are refused
  return port;
}

// A connection to port on 127.0.0.1; -1 when it fails.
inline int connectLoopback(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock >= 0 && ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("loopback peer cannot listen");
    }
    port_ = ntohs(at.sin_port);
  }
  ~LoopbackPeer() {
    close();
    ::close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }

  // Takes the next connection; an earlier one is closed.
  void accept() {
    close();
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) throw std::runtime_error("loopback peer cannot accept");
  }

  void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
  void write(const char* bytes, size_t size) {
    size_t at = 0;
    while (at < size) {
      const ssize_t n = ::send(conn_, bytes + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("loopback peer cannot write");
      at += static_cast<size_t>(n);
    }
  }

  // Exactly n bytes; fewer when the other side closes first.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t at = 0;
    while (at < n) {
      const ssize_t got = ::recv(conn_, out.data() + at, n - at, 0);
      if (got <= 0) break;
      at += static_cast<size_t>(got);
    }
    out.resize(at);
    return out;
  }

  // One length-prefixed message (uint32 little-endian total length first);
  // empty when the other side closed.
  std::string readMessage() {
    std::string head = read(4);
    if (head.size() < 4) return {};
    const uint32_t length = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8 |
                            static_cast<uint8_t>(head[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(head[3])) << 24;
    return length < 4 ? head : head + read(length - 4);
  }

  // Closes the current connection (the other side sees the end).
  void close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

}  // namespace test_support
