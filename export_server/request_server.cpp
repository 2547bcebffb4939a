#include "export_server/request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace exporting {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the pre-routing check on the connection's own thread: the request
// declared a body that was not read, so the connection cannot go on.
thread_local bool body_refused = false;

// How often a wait looks whether the server is stopping, and a write
// whether the socket takes more.
constexpr std::chrono::milliseconds kStopSlice(100);
constexpr size_t kReadBuffer = 4096;
constexpr size_t kDiscardAtClose = 65536;

// Waits for the events until the time; false on time-out or a failed wait.
// With a listener, a wait for what a client has yet to send ends when the
// server stops (the listening socket is invalid): from then on it tells
// only whether the socket is ready now, so what has arrived is still
// served and nothing more is waited for.
bool wait_until(socket_t sock, short events, Clock::time_point until,
                const std::atomic<socket_t>* listener) {
  for (;;) {
    const bool stopping = listener != nullptr && *listener == INVALID_SOCKET;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!stopping && left.count() <= 0) return false;
    pollfd fd{sock, events, 0};
    const int n =
        ::poll(&fd, 1, stopping ? 0 : static_cast<int>(std::min(left, kStopSlice).count()));
    if (n > 0) return true;  // ready, or hung up: the read or write tells
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopping) return false;
  }
}

// Ends a connection. What the client sent that will not be served
// (requests pipelined behind the last answer) is read away first: a socket
// closed with unread input resets the connection, and a reset can lose the
// end of the answer still on its way to the client. A client that keeps
// sending gets the reset after kDiscardAtClose bytes.
void close_connection(socket_t sock) {
  char discard[kReadBuffer];
  for (size_t total = 0; total < kDiscardAtClose;) {
    const ssize_t got = ::recv(sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void address_of(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// A connection's stream: reads end at the current request's deadline, and
// once the server stops they take only what has already arrived. A write
// goes on while the client takes bytes and fails after the write time-out
// in which the socket took none; once the server stops, also at the stop's
// bound for answers (stop_bound, steady-clock ticks, 0 while running).
// Bytes read past one request (a pipelined next one) stay in the buffer for
// the next.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::duration write_timeout,
                 const std::atomic<socket_t>& listener,
                 const std::atomic<Clock::rep>& stop_bound)
      : sock_(sock), write_timeout_(write_timeout), listener_(listener), stop_bound_(stop_bound) {}

  // Starts the next request: it must arrive whole by the time.
  void set_read_deadline(Clock::time_point until) { read_until_ = until; }
  // Waits until the next request begins to arrive, or the time.
  bool wait_for_request(Clock::time_point until) const {
    return begin_ < end_ || wait_until(sock_, POLLIN, until, &listener_);
  }

  bool is_readable() const override {
    return begin_ < end_ || wait_until(sock_, POLLIN, read_until_, &listener_);
  }
  bool is_writable() const override {
    return wait_until(sock_, POLLOUT, Clock::now() + write_timeout_, nullptr);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      ssize_t got;
      do {
        got = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::copy(buffer_ + begin_, buffer_ + begin_ + n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // The system reports room for writing only once half its send buffer
    // is free: a client that reads slowly but steadily would look stuck for
    // seconds. So the socket is offered the bytes again at every slice, and
    // any byte it takes counts as the client's progress.
    const auto until = Clock::now() + write_timeout_;
    for (;;) {
      const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const Clock::rep bound = stop_bound_;
      const auto limit =
          bound == 0 ? until : std::min(until, Clock::time_point(Clock::duration(bound)));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return -1;
      pollfd fd{sock_, POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min(left, kStopSlice).count())) < 0 &&
          errno != EINTR) {
        return -1;
      }
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      address_of(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      address_of(address, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  socket_t sock_;
  Clock::time_point read_until_{};
  Clock::duration write_timeout_;
  const std::atomic<socket_t>& listener_;
  const std::atomic<Clock::rep>& stop_bound_;
  char buffer_[kReadBuffer];
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

RequestServer::RequestServer() {
  new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  set_payload_max_length(0);
  // The library's limit covers a body of declared length only and reads it
  // away first; a chunked one it would keep whole. Any body is refused
  // before it is read.
  set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const std::string length = request.get_header_value("Content-Length");
    const bool body = request.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
    if (!body) return HandlerResponse::Unhandled;
    body_refused = true;
    response.status = 413;
    response.set_header("Connection", "close");
    return HandlerResponse::Handled;
  });
}

void RequestServer::widen_backlog() {
  // The library listens with a backlog of 5; listen again on the same
  // socket only changes the backlog.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kListenBacklog);
}

bool RequestServer::bind_to_port(const std::string& host, int port) {
  if (!httplib::Server::bind_to_port(host, port)) return false;
  widen_backlog();
  return true;
}

int RequestServer::bind_to_any_port(const std::string& host) {
  const int port = httplib::Server::bind_to_any_port(host);
  if (port > 0) widen_backlog();
  return port;
}

void RequestServer::stop() {
  stop_bound_ = (Clock::now() + kAnswersAtStop).time_since_epoch().count();
  httplib::Server::stop();
}

bool RequestServer::process_and_close_socket(socket_t sock) {
  // The library writes an answer's head and body in two writes; without
  // this the body of a keep-alive answer waits for the client's delayed
  // acknowledgement of the head (about 40 ms).
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto write_timeout =
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  DeadlineStream stream(sock, write_timeout, svr_sock_, stop_bound_);
  bool result = false;
  for (size_t count = keep_alive_max_count_;
       count > 0 && stream.wait_for_request(Clock::now() + keep_alive); --count) {
    stream.set_read_deadline(Clock::now() + kRequestArrival);
    bool closed = false;
    // The library sets a request up only once its line and headers have
    // been read and parsed; a request it refused (400, 414) leaves the
    // connection at an unknown place in the stream, so it ends here.
    bool parsed = false;
    body_refused = false;
    // A request that has arrived once the server stops is answered, and
    // the connection closed after it.
    const bool last = count == 1 || svr_sock_ == INVALID_SOCKET;
    result = process_request(stream, last, closed, [&](httplib::Request&) { parsed = true; });
    // After an answer that said "Connection: close" (the library adds it
    // when the request asked for it or when told this was the last; the
    // refusals set it themselves) nothing more on this connection is
    // processed; nor after an answer that could not be written.
    if (!result || closed || last || !parsed || body_refused) break;
  }
  close_connection(sock);
  return result;
}

}  // namespace exporting
