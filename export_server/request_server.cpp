#include "export_server/request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "export_server/range_bound.h"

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
    if (last - first == std::strlen(option) &&
        strncasecmp(value.c_str() + first, option, last - first) == 0) {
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

// Why a request's head was refused before it was read whole.
enum class HeadRefusal { kNone, kRequestLine, kHead };

// Follows a request's head as the library reads it, a byte at a time up to
// the empty line (CR LF) that ends it; what follows is not looked at.
// - Notes what the library drops without a word: header lines with nothing
//   but blanks after their colon (an empty Origin or Sec-Fetch-Site must
//   still count: common/cross_site.h), and lines that end in a bare LF
//   (which the library skips, whatever they hold).
// - Holds the head to RequestServer's bounds: take() refuses the byte that
//   would cross one, and the head is refused from then on.
class HeadCheck {
 public:
  void restart() { *this = HeadCheck(); }
  // Whether the byte is within the bounds (always, once the head is over).
  bool take(char c) {
    if (state_ == State::kOver) return true;
    if (refusal_ == HeadRefusal::kNone) refusal_ = crossed_by(c);
    if (refusal_ != HeadRefusal::kNone) return false;
    follow(c);
    return true;
  }
  // The names of the header lines with an empty value.
  const std::vector<std::string>& names() const { return names_; }
  // Whether a line of the head ended in a bare LF.
  bool bare_lf() const { return bare_lf_; }
  HeadRefusal refusal() const { return refusal_; }
  // Whether the head has been read to its end.
  bool whole() const { return state_ == State::kOver; }

 private:
  // Longer names are not kept (no header the server reads has one).
  static constexpr size_t kLongestName = 64;
  enum class State { kRequestLine, kLineStart, kName, kBlankValue, kSkipLine, kOver };

  // The bound the byte crosses, if any. A line may hold
  // kLongestHeadLine bytes and then its CR.
  HeadRefusal crossed_by(char c) {
    const HeadRefusal crossed =
        state_ == State::kRequestLine ? HeadRefusal::kRequestLine : HeadRefusal::kHead;
    if (++size_ > RequestServer::kLongestHead) return crossed;
    if (c == '\n') {
      // Every line but the request line and the empty one at the end.
      const bool ends_head = state_ == State::kLineStart && after_cr_;
      if (state_ != State::kRequestLine && !ends_head && ++fields_ > RequestServer::kMostHeadFields)
        return HeadRefusal::kHead;
      line_ = 0;
      return HeadRefusal::kNone;
    }
    ++line_;
    const size_t longest = RequestServer::kLongestHeadLine;
    if (line_ > longest + 1 || (line_ == longest + 1 && c != '\r')) return crossed;
    return HeadRefusal::kNone;
  }

  void follow(char c) {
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
  HeadRefusal refusal_ = HeadRefusal::kNone;
  size_t size_ = 0;    // bytes of the head so far
  size_t line_ = 0;    // bytes of the current line before its LF
  size_t fields_ = 0;  // lines after the request line
};

// A connection's stream: reads end at the current request's deadline, and
// once the server stops they take only what has already arrived. Bytes read
// past one request (a pipelined next one) stay in the buffer for the next.
// A head that crosses a bound is not read on (HeadCheck), and nothing is
// written for its request: the refusal is sent by refuse_head(). Nor is
// anything written for a head whose reading failed (its time ran out, the
// server stopped, the client ended its side): the library would answer it
// 400, saying the connection stays open.
//
// A write goes on while the client takes bytes, and fails when
// - a span of RequestServer::kProgressSpan passed since the answer's first
//   write, or since the last RequestServer::kLeastBytesPerSpan bytes the
//   socket took, without the socket taking that many; or
// - once the server stops, the stop's bound for answers has come
//   (stop_bound, steady-clock ticks, 0 while running).
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const std::atomic<socket_t>& listener,
                 const std::atomic<Clock::rep>& stop_bound)
      : sock_(sock), listener_(listener), stop_bound_(stop_bound) {}

  // Starts the next request: it must arrive whole by the time.
  void set_read_deadline(Clock::time_point until) {
    read_until_ = until;
    head_.restart();
    read_failed_ = false;
    answering_ = false;
  }
  // Whether the next request has begun to arrive (or the client has ended
  // its side).
  bool has_input() const {
    if (begin_ < end_) return true;
    pollfd fd{sock_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }
  // The names of the current request's header lines with an empty value.
  const std::vector<std::string>& empty_header_lines() const { return head_.names(); }
  // Whether a line of the current request's head ended in a bare LF.
  bool bare_lf_in_head() const { return head_.bare_lf(); }
  // Whether the current request's head crossed a bound; then answers it.
  bool refuse_head() {
    const char* answer = nullptr;
    switch (head_.refusal()) {
      case HeadRefusal::kNone:
        return false;
      case HeadRefusal::kRequestLine:
        answer = "HTTP/1.1 414 URI Too Long\r\n";
        break;
      case HeadRefusal::kHead:
        answer = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
        break;
    }
    const std::string text =
        std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // An empty socket buffer takes it whole.
    ::send(sock_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  bool is_readable() const override {
    return begin_ < end_ || wait_until(sock_, POLLIN, read_until_, &listener_);
  }
  // Writes judge the client's progress themselves.
  bool is_writable() const override { return may_answer(); }
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      ssize_t got = -1;
      if (is_readable()) {
        do {
          got = ::recv(sock_, buffer_, sizeof buffer_, 0);
        } while (got < 0 && errno == EINTR);
      }
      if (got <= 0) {
        read_failed_ = true;
        return got;
      }
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t n = 0;
    for (const size_t most = std::min(size, end_ - begin_); n < most; ++n) {
      if (!head_.take(buffer_[begin_ + n])) break;
    }
    if (n == 0) return -1;  // over the head's bounds
    std::copy(buffer_ + begin_, buffer_ + begin_ + n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!may_answer()) return -1;
    if (!answering_) {
      answering_ = true;
      span_end_ = Clock::now() + RequestServer::kProgressSpan;
      span_taken_ = 0;
    }
    // The system reports room for writing only once a good part of its
    // send buffer is free: a client that reads slowly but steadily would
    // look stuck for seconds. So the socket is offered the bytes again at
    // every slice.
    for (;;) {
      const auto now = Clock::now();
      const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        span_taken_ += static_cast<size_t>(sent);
        if (span_taken_ >= RequestServer::kLeastBytesPerSpan) {
          span_end_ = now + RequestServer::kProgressSpan;
          span_taken_ = 0;
        }
        return sent;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      const Clock::rep bound = stop_bound_;
      const auto limit =
          bound == 0 ? span_end_ : std::min(span_end_, Clock::time_point(Clock::duration(bound)));
      if (now >= limit) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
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
  bool may_answer() const {
    return head_.refusal() == HeadRefusal::kNone && (head_.whole() || !read_failed_);
  }

  socket_t sock_;
  Clock::time_point read_until_{};
  const std::atomic<socket_t>& listener_;
  const std::atomic<Clock::rep>& stop_bound_;
  char buffer_[kReadBuffer];
  size_t begin_ = 0;
  size_t end_ = 0;
  HeadCheck head_;
  bool read_failed_ = false;
  // The current answer's span: when it ends and what the socket took of it.
  bool answering_ = false;
  Clock::time_point span_end_{};
  size_t span_taken_ = 0;
};

}  // namespace

// A connection the loop watches until it has bytes to read.
struct RequestServer::Waiting {
  socket_t sock;
  Clock::time_point until;
  size_t requests_left;
};

// The connections waiting for a request, each in one of two queues: new
// ones that have sent nothing yet, and kept-alive ones after an answer.
// Each queue waits the same time for all its connections, so its oldest
// connection is also the first whose wait ends.
class RequestServer::WaitingConnections {
 public:
  // At most `most` connections wait at once.
  WaitingConnections(int epoll, size_t most) : epoll_(epoll), most_(most) {}
  ~WaitingConnections() { close_all(); }

  void close_all() {
    for (auto* queue : {&fresh_, &kept_}) {
      while (!queue->empty()) close_front(*queue);
    }
  }

  size_t size() const { return where_.size(); }
  // Watches the connection, in place of the one that has waited longest
  // when as many wait as may; false (and closed) when it cannot be watched.
  bool admit(const Waiting& waiting, bool kept_alive) {
    if (size() >= most_) give_way();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = waiting.sock;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, waiting.sock, &event) != 0) {
      close_connection(waiting.sock, false, 0);
      return false;
    }
    auto& queue = kept_alive ? kept_ : fresh_;
    where_[waiting.sock] = {&queue, queue.insert(queue.end(), waiting)};
    return true;
  }
  // Takes the connection out, once it has bytes to read.
  bool take(socket_t sock, Waiting& waiting) {
    const auto found = where_.find(sock);
    if (found == where_.end()) return false;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
    waiting = *found->second.second;
    found->second.first->erase(found->second.second);
    where_.erase(found);
    return true;
  }
  // Closes the connection that has waited longest, a kept-alive one first.
  bool give_way() {
    auto& queue = kept_.empty() ? fresh_ : kept_;
    if (queue.empty()) return false;
    close_front(queue);
    return true;
  }
  // Closes the connections whose wait has ended; the milliseconds until
  // the next one's ends (-1: none waits).
  int close_ended(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (auto* queue : {&fresh_, &kept_}) {
      while (!queue->empty() && queue->front().until <= now) close_front(*queue);
      if (!queue->empty()) next = std::min(next, queue->front().until);
    }
    if (next == Clock::time_point::max()) return -1;
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

 private:
  using Queue = std::list<Waiting>;

  void close_front(Queue& queue) {
    const socket_t sock = queue.front().sock;
    where_.erase(sock);
    queue.pop_front();
    close_connection(sock, false, 0);  // leaves the epoll set with its close
  }

  int epoll_;
  size_t most_;
  Queue fresh_;
  Queue kept_;
  std::unordered_map<socket_t, std::pair<Queue*, Queue::iterator>> where_;
};

RequestServer::RequestServer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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

RequestServer::~RequestServer() {
  if (wake_ >= 0) ::close(wake_);
  const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) ::close(listener);
}

RequestServer& RequestServer::Get(const std::string& pattern, httplib::Server::Handler handler) {
  httplib::Server::Get(pattern, [handler = std::move(handler)](const httplib::Request& request,
                                                               httplib::Response& response) {
    handler(request, response);
    bound_ranges(request, response);
  });
  return *this;
}

RequestServer& RequestServer::set_logger(httplib::Logger logger) {
  httplib::Server::set_logger(std::move(logger));
  return *this;
}

RequestServer& RequestServer::set_socket_options(httplib::SocketOptions options) {
  httplib::Server::set_socket_options(std::move(options));
  return *this;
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
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  if (!running_) return;  // a loop that begins from now on ends at once
  // From here on a connection's reads take only what has arrived; the loop
  // closes the listening socket itself, once it no longer waits on it.
  svr_sock_ = INVALID_SOCKET;
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // the counter is full, so the loop is woken already
  }
}

bool RequestServer::listen_after_bind() {
  const socket_t listener = svr_sock_;
  if (listener == INVALID_SOCKET || wake_ < 0) return false;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return false;
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  bool listening = ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) == 0;
  event.data.fd = wake_;
  const bool watching = listening && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake_, &event) == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!watching || stopping_) {
      ::close(epoll);
      if (watching) {  // stopped before it began
        svr_sock_ = INVALID_SOCKET;
        ::close(listener);
      }
      return watching;
    }
    running_ = true;
  }
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  // Half the descriptors the process may open, for the rest of its work.
  size_t most_waiting = kMostWaiting;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    most_waiting = std::min(most_waiting, static_cast<size_t>(descriptors.rlim_cur / 2));
  }
  // When the listening socket is watched again after the process ran out
  // of descriptors with no waiting connection to close.
  Clock::time_point paused_until{};
  bool failed = false;
  {
    httplib::ThreadPool threads(kConnectionThreads);
    WaitingConnections waiting(epoll, most_waiting);
    for (bool stopping = false; !stopping;) {
      const auto now = Clock::now();
      int wait = waiting.close_ended(now);
      if (!listening) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(paused_until - now);
        if (left.count() <= 0) {
          event.data.fd = listener;
          listening = ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &event) == 0;
        } else {
          wait = wait < 0 ? static_cast<int>(left.count())
                          : std::min(wait, static_cast<int>(left.count()));
        }
      }
      epoll_event events[64];
      const int n = ::epoll_wait(epoll, events, 64, wait);
      if (n < 0 && errno != EINTR) {
        failed = true;
        break;
      }
      bool accepting = false;
      // Connections with bytes to read first, then the new ones.
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        Waiting ready{};
        if (fd == listener) {
          accepting = true;
        } else if (fd == wake_) {
          uint64_t count = 0;
          if (::read(wake_, &count, sizeof count) < 0) {
            // nothing was pending
          }
          std::vector<std::pair<socket_t, size_t>> back;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
            back.swap(handed_back_);
          }
          for (const auto& [sock, left] : back) {
            waiting.admit({sock, Clock::now() + keep_alive, left}, true);
          }
        } else if (waiting.take(fd, ready)) {
          threads.enqueue([this, ready] { serve(ready.sock, ready.requests_left); });
        }
      }
      // A batch at a time, so that the connections already here are looked
      // at between batches.
      for (int accepted = 0; accepting && !stopping && accepted < 64; ++accepted) {
        const socket_t sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock == INVALID_SOCKET) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if ((errno == EMFILE || errno == ENFILE) && waiting.give_way()) continue;
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Nothing to give way: the connections in service end within
            // their bounds; until then the new ones wait in the backlog.
            epoll_event none{};
            none.data.fd = listener;
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &none);
            listening = false;
            paused_until = Clock::now() + kStopSlice;
          }
          break;
        }
        // The library writes an answer's head and body in two writes;
        // without this the body of a keep-alive answer waits for the
        // client's delayed acknowledgement of the head (about 40 ms).
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        waiting.admit({sock, Clock::now() + kRequestWait, keep_alive_max_count_}, false);
      }
    }
    // New connections are refused from here on; those that wait close
    // here, and those handed back from now on close on their threads; the
    // threads end once their connections have.
    svr_sock_ = INVALID_SOCKET;
    ::close(listener);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop_over_ = true;
      for (const auto& handed : handed_back_) close_connection(handed.first, false, 0);
      handed_back_.clear();
    }
    waiting.close_all();
    threads.shutdown();
  }
  ::close(epoll);
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  return !failed;
}

void RequestServer::hand_back(socket_t sock, size_t requests_left) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loop_over_ && !stopping_) {
      handed_back_.emplace_back(sock, requests_left);
      const uint64_t one = 1;
      if (::write(wake_, &one, sizeof one) < 0) {
        // the counter is full, so the loop is woken already
      }
      return;
    }
  }
  close_connection(sock, false, 0);
}

void RequestServer::serve(socket_t sock, size_t requests_left) {
  DeadlineStream stream(sock, svr_sock_, stop_bound_);
  bool answered = false;  // the connection ends after an answer
  for (; requests_left > 0; --requests_left) {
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
    const bool last = requests_left == 1 || svr_sock_ == INVALID_SOCKET;
    const bool result = process_request(stream, last, closed, [&](httplib::Request& request) {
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
    // processed; nor after an answer that could not be written, nor after
    // a head over the bounds, which is answered here.
    if (stream.refuse_head() || !result || closed || closing || last || !parsed ||
        request_refused) {
      break;
    }
    answered = false;
    // The next request, when it is here already, is served on this thread;
    // otherwise the connection waits for it without one.
    if (!stream.has_input()) {
      hand_back(sock, requests_left - 1);
      return;
    }
  }
  close_connection(sock, answered, stop_bound_);
}

}  // namespace exporting
