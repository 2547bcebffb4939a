#include "export_server/request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace exporting {

namespace {

using Clock = std::chrono::steady_clock;

// Set on the connection's own thread: the request's head had a line that
// ends in a bare LF, which the library would skip; it is refused (400).
thread_local bool bare_lf_head = false;
// Set by the pre-routing check on the connection's own thread: the request
// was refused before its routing (a body, which was not read, or a bare LF
// in its head), so the connection cannot go on.
thread_local bool request_refused = false;

// How often a wait looks whether the server is stopping, and a write
// whether the socket takes more.
constexpr std::chrono::milliseconds kStopSlice(100);
constexpr size_t kReadBuffer = 4096;
constexpr size_t kDiscardAtClose = 65536;
// After an answer, how long the close waits for the client's end, and for
// how long a quiet client may send nothing before it is closed anyway.
constexpr std::chrono::milliseconds kLingerBound(2000);
constexpr std::chrono::milliseconds kLingerQuiet(200);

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

// Ends a connection. After an answer (linger), the writing side is shut
// down first, so the client reads the answer's end and then the
// connection's; what it sent that will not be served (requests pipelined
// behind the last answer, also those still on their way) is then read away
// until the client ends its side, sends nothing for kLingerQuiet, or
// kLingerBound or kDiscardAtClose bytes are reached: a socket closed with
// unread input resets the connection, and a reset can lose the end of the
// answer still on its way to the client. Without an answer to protect
// (the keep-alive wait ended) only what has arrived is read away.
// A stop's bound for answers (stop_bound, steady-clock ticks, 0 while
// running) ends the wait too.
void close_connection(socket_t sock, bool linger, Clock::rep stop_bound) {
  if (linger) ::shutdown(sock, SHUT_WR);
  auto until = Clock::now() + kLingerBound;
  if (stop_bound != 0) until = std::min(until, Clock::time_point(Clock::duration(stop_bound)));
  char discard[kReadBuffer];
  for (size_t total = 0; total < kDiscardAtClose;) {
    if (linger) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd fd{sock, POLLIN, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(std::min(left, kLingerQuiet).count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    const ssize_t got = ::recv(sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

// Whether a Connection header's value (a comma-separated list of tokens,
// any case) holds the token.
bool has_connection_option(const std::string& value, const char* option) {
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(',', begin);
    if (end == std::string::npos) end = value.size();
    size_t first = begin;
    size_t last = end;
    while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    if (strncasecmp(value.c_str() + first, option, last - first) == 0 &&
        option[last - first] == '\0') {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

// Whether the request's answer must be the connection's last: a "close"
// option in any Connection header, or HTTP/1.0 without the library's
// "Keep-Alive" (which the library closes after without saying so).
bool asks_to_close(const httplib::Request& request) {
  const auto headers = request.headers.equal_range("Connection");
  for (auto it = headers.first; it != headers.second; ++it) {
    if (has_connection_option(it->second, "close")) return true;
  }
  return request.version == "HTTP/1.0" && request.get_header_value("Connection") != "Keep-Alive";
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

// Notes what the library drops of a request's head without a word: header
// lines with nothing but blanks after their colon (an empty Origin or
// Sec-Fetch-Site must still count: common/cross_site.h), and lines that end
// in a bare LF (which the library skips, whatever they hold). Fed every
// byte the library takes of the head, which it reads a byte at a time up
// to the empty line (CR LF) that ends it; what follows is not looked at.
class EmptyHeaderLines {
 public:
  void restart() {
    names_.clear();
    state_ = State::kRequestLine;
    after_cr_ = false;
    bare_lf_ = false;
  }
  void take(const char* data, size_t size) {
    for (size_t i = 0; i < size && state_ != State::kOver; ++i) take(data[i]);
  }
  // The names of the header lines with an empty value.
  const std::vector<std::string>& names() const { return names_; }
  // Whether a line of the head ended in a bare LF.
  bool bare_lf() const { return bare_lf_; }

 private:
  // Longer names are not kept (no header the server reads has one).
  static constexpr size_t kLongestName = 64;
  enum class State { kRequestLine, kLineStart, kName, kBlankValue, kSkipLine, kOver };

  void take(char c) {
    const bool after_cr = after_cr_;
    after_cr_ = c == '\r';
    if (c == '\n') {
      if (!after_cr) bare_lf_ = true;
      if (state_ == State::kBlankValue && after_cr) names_.push_back(name_);
      // A line of nothing but CR LF ends the head.
      state_ = state_ == State::kLineStart && after_cr ? State::kOver : State::kLineStart;
      return;
    }
    switch (state_) {
      case State::kLineStart:
        name_.clear();
        if (c == '\r') return;  // stays at the line's start until LF
        state_ = is_token_character(c) ? State::kName : State::kSkipLine;
        if (state_ == State::kName) name_ += c;
        return;
      case State::kName:
        if (c == ':') {
          state_ = State::kBlankValue;
        } else if (is_token_character(c) && name_.size() < kLongestName) {
          name_ += c;
        } else {
          state_ = State::kSkipLine;
        }
        return;
      case State::kBlankValue:
        if (c != ' ' && c != '\t' && c != '\r') state_ = State::kSkipLine;
        return;
      default:
        return;
    }
  }
  static bool is_token_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  }

  std::vector<std::string> names_;
  std::string name_;
  State state_ = State::kRequestLine;
  bool after_cr_ = false;
  bool bare_lf_ = false;
};

// A connection's stream: reads end at the current request's deadline, and
// once the server stops they take only what has already arrived. Bytes read
// past one request (a pipelined next one) stay in the buffer for the next.
//
// A write goes on while the client takes bytes, and fails when
// - the socket took none for the write time-out; or
// - the answer is not finished and the client took fewer than
//   RequestServer::kLeastBytesPerWindow in a window of
//   RequestServer::kRateWindow (the windows follow each other from the
//   answer's first write): a client that takes a byte now and then cannot
//   stretch an answer; or
// - once the server stops, the stop's bound for answers has come
//   (stop_bound, steady-clock ticks, 0 while running).
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, Clock::duration write_timeout,
                 const std::atomic<socket_t>& listener, const std::atomic<Clock::rep>& stop_bound)
      : sock_(sock), write_timeout_(write_timeout), listener_(listener), stop_bound_(stop_bound) {}

  // Starts the next request: it must arrive whole by the time.
  void set_read_deadline(Clock::time_point until) {
    read_until_ = until;
    empty_lines_.restart();
    answering_ = false;
  }
  // Waits until the next request begins to arrive, or the time.
  bool wait_for_request(Clock::time_point until) const {
    return begin_ < end_ || wait_until(sock_, POLLIN, until, &listener_);
  }
  // The names of the current request's header lines with an empty value.
  const std::vector<std::string>& empty_header_lines() const { return empty_lines_.names(); }
  // Whether a line of the current request's head ended in a bare LF.
  bool bare_lf_in_head() const { return empty_lines_.bare_lf(); }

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
    empty_lines_.take(ptr, n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!answering_) {
      answering_ = true;
      window_end_ = Clock::now() + RequestServer::kRateWindow;
      window_taken_ = 0;
    }
    // The system reports room for writing only once half its send buffer
    // is free: a client that reads slowly but steadily would look stuck for
    // seconds. So the socket is offered the bytes again at every slice, and
    // any byte it takes counts as the client's progress.
    const auto idle_until = Clock::now() + write_timeout_;
    for (;;) {
      const auto now = Clock::now();
      if (now >= window_end_) {
        if (window_taken_ < RequestServer::kLeastBytesPerWindow) return -1;
        window_end_ = now + RequestServer::kRateWindow;
        window_taken_ = 0;
      }
      const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        window_taken_ += static_cast<size_t>(sent);
        return sent;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const Clock::rep bound = stop_bound_;
      const auto limit =
          bound == 0 ? idle_until : std::min(idle_until, Clock::time_point(Clock::duration(bound)));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(limit, window_end_) - now);
      if (now >= limit) return -1;
      pollfd fd{sock_, POLLOUT, 0};
      const auto slice = std::max(std::chrono::milliseconds(1), std::min(left, kStopSlice));
      if (::poll(&fd, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) return -1;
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
  EmptyHeaderLines empty_lines_;
  // The current answer's rate window: when it ends and what it took.
  bool answering_ = false;
  Clock::time_point window_end_{};
  size_t window_taken_ = 0;
};

}  // namespace

RequestServer::RequestServer() {
  new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  set_payload_max_length(0);
  // The library's limit covers a body of declared length only and reads it
  // away first; a chunked one it would keep whole. Any body is refused
  // before it is read.
  // A head with a line that ends in a bare LF is refused as the library
  // refuses such a request line: the library would skip the line, and the
  // request would be served without a header it carries (an Origin).
  set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const std::string length = request.get_header_value("Content-Length");
    const bool body = request.has_header("Transfer-Encoding") || (!length.empty() && length != "0");
    if (!body && !bare_lf_head) return HandlerResponse::Unhandled;
    request_refused = true;
    response.status = bare_lf_head ? 400 : 413;
    // The library says it itself when the request asked for the close.
    if (request.get_header_value("Connection") != "close")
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

void RequestServer::stop_serving() {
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
  bool answered = false;  // the connection ends after an answer
  for (size_t count = keep_alive_max_count_;
       count > 0 && stream.wait_for_request(Clock::now() + keep_alive); --count) {
    stream.set_read_deadline(Clock::now() + kRequestArrival);
    bool closed = false;
    // The library sets a request up only once its line and headers have
    // been read and parsed; a request it refused (400, 414) leaves the
    // connection at an unknown place in the stream, so it ends here.
    bool parsed = false;
    bool closing = false;
    request_refused = false;
    // A request that has arrived once the server stops is answered, and
    // the connection closed after it.
    const bool last = count == 1 || svr_sock_ == INVALID_SOCKET;
    result = process_request(stream, last, closed, [&](httplib::Request& request) {
      parsed = true;
      bare_lf_head = stream.bare_lf_in_head();
      for (const std::string& name : stream.empty_header_lines()) request.headers.emplace(name, "");
      // The library itself looks for "close" alone, in that case: the
      // answer says "Connection: close" when the request's one header
      // says exactly that.
      closing = asks_to_close(request);
      if (closing) {
        request.headers.erase("Connection");
        request.headers.emplace("Connection", "close");
      }
    });
    answered = true;
    // After an answer that said "Connection: close" (the library adds it
    // when the request asked for it or when told this was the last; the
    // refusals set it themselves) nothing more on this connection is
    // processed; nor after an answer that could not be written.
    if (!result || closed || closing || last || !parsed || request_refused) break;
    answered = false;
  }
  close_connection(sock, answered, stop_bound_);
  return result;
}

}  // namespace exporting
