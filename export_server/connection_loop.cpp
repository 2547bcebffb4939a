#include "export_server/connection_loop.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace exporting {

namespace {

using Clock = ConnectionLoop::Clock;

// How often an answer the socket did not take whole is offered again.
constexpr std::chrono::milliseconds kOfferSlice(100);
constexpr size_t kReadChunk = 16384;
constexpr int kAcceptBatch = 64;
// After a connection's last answer, how long its close waits for the
// client's end, how long a quiet client may send nothing before it is
// closed anyway, and how much is read away at most.
constexpr std::chrono::milliseconds kLingerBound(2000);
constexpr std::chrono::milliseconds kLingerQuiet(200);
constexpr size_t kDiscardAtClose = 65536;

// Why a request's head was refused before it was read whole.
enum class HeadRefusal { kNone, kRequestLine, kHead };

// Follows a request's head as the library reads it, a byte at a time up to
// the empty line (CR LF) that ends it; what follows is not looked at.
// - Notes what the library drops without a word: header lines with nothing
//   but blanks after their colon (an empty Origin or Sec-Fetch-Site must
//   still count: common/cross_site.h), and lines that end in a bare LF
//   (which the library skips, whatever they hold).
// - Holds the head to ConnectionLoop's bounds: take() refuses the byte that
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
    if (++size_ > ConnectionLoop::kLongestHead) return crossed;
    if (c == '\n') {
      // Every line but the request line and the empty one at the end.
      const bool ends_head = state_ == State::kLineStart && after_cr_;
      if (state_ != State::kRequestLine && !ends_head &&
          ++fields_ > ConnectionLoop::kMostHeadFields)
        return HeadRefusal::kHead;
      line_ = 0;
      return HeadRefusal::kNone;
    }
    ++line_;
    const size_t longest = ConnectionLoop::kLongestHeadLine;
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

void wake_up(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // the counter is full, so the loop is woken already
  }
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct ConnectionLoop::Connection {
  enum class State { kWaiting, kReading, kQueued, kProcessing, kWriting, kClosing };

  int sock = -1;
  State state = State::kWaiting;
  // Waiting or reading: when it is closed; writing: when its span ends;
  // closing: the bound of the close.
  Clock::time_point until{};
  Clock::time_point quiet_until{};  // closing
  size_t requests_left = 0;
  bool last = false;
  unsigned watched = 0;             // the events epoll watches
  std::list<int>* queue = nullptr;  // waiting or reading: its queue
  std::list<int>::iterator place{};
  std::string input;   // what the client sent of its head and after it
  size_t checked = 0;  // bytes of the input the head check has taken
  HeadCheck head;
  std::string output;
  size_t written = 0;
  size_t span_taken = 0;
  size_t discarded = 0;
};

ConnectionLoop::ConnectionLoop(Process process)
    : process_(std::move(process)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionLoop::~ConnectionLoop() {
  if (wake_ >= 0) ::close(wake_);
}

size_t ConnectionLoop::descriptor_cap() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  return std::min(kMostConnections, static_cast<size_t>(descriptors.rlim_cur / 2));
}

void ConnectionLoop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  stop_bound_ = Clock::now() + kAnswersAtStop;
  if (wake_ >= 0) wake_up(wake_);
}

std::string ConnectionLoop::run(int listener, size_t requests, std::chrono::seconds keep_alive,
                                size_t most_connections) {
  if (wake_ < 0) {
    ::close(listener);
    return "no event counter to wake the loop";
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::string error = epoll < 0 ? failure("epoll_create1") : std::string();
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (error.empty() && ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0) {
    error = failure("epoll_ctl");
  }
  event.data.fd = wake_;
  if (error.empty() && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake_, &event) != 0) {
    error = failure("epoll_ctl");
  }
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopping_;
    if (error.empty() && !stopped) running_ = true;
  }
  if (error.empty() && !stopped) {
    requests_ = requests;
    keep_alive_ = keep_alive;
    most_ = std::max<size_t>(1, most_connections);
    error = serve(epoll, listener);  // closes the listener
  } else {
    ::close(listener);
  }
  if (epoll >= 0) ::close(epoll);
  running_ = false;
  return error;
}

std::string ConnectionLoop::serve(int epoll, int listener) {
  std::string error;
  epoll_ = epoll;
  listener_ = listener;
  listening_ = true;
  threads_ = std::make_unique<httplib::ThreadPool>(kThreads);
  for (;;) {
    auto now = Clock::now();
    const int wait = tick(now);
    if (stop_seen_ && (connections_.empty() || now >= stop_at_)) break;
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, wait);
    if (n < 0 && errno != EINTR) {
      error = failure("epoll_wait");
      break;
    }
    now = Clock::now();
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        accepting = true;
        continue;
      }
      if (fd == wake_) {
        uint64_t count = 0;
        if (::read(wake_, &count, sizeof count) < 0) {
          // nothing was pending
        }
        take_answers(now);
        bool stopping = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stopping = stopping_;
          stop_at_ = stop_bound_;
        }
        if (stopping && !stop_seen_) begin_stop(now);
        continue;
      }
      const auto found = connections_.find(fd);
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      switch (c.state) {
        case Connection::State::kWaiting:
        case Connection::State::kReading:
          read_head(c, now);
          break;
        case Connection::State::kWriting:
          write_some(c, now);
          break;
        case Connection::State::kClosing:
          read_away(c, now);
          break;
        default:
          break;
      }
    }
    if (accepting && listening_) accept_some(now);
    dispatch();
  }
  // New connections are refused from here on; what is left closes here,
  // and a connection whose answer is still being made closes on its
  // thread; the threads end once their answers have.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::vector<std::pair<int, Answer>> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_over_ = true;
    late.swap(answers_);
  }
  for (auto& [sock, answer] : late) {
    connections_.erase(sock);
    ::close(sock);
  }
  std::vector<int> left;
  for (const auto& [sock, c] : connections_) {
    if (c->state != Connection::State::kProcessing) left.push_back(sock);
  }
  for (const int sock : left) end(*connections_.at(sock));
  threads_->shutdown();
  threads_.reset();
  connections_.clear();
  return error;
}

// The milliseconds until the loop has something to do again (-1: nothing
// but events), once it has closed what has ended.
int ConnectionLoop::tick(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto* queue : {&kept_, &fresh_, &reading_}) {
    while (!queue->empty() && connections_.at(queue->front())->until <= now) {
      end(*connections_.at(queue->front()));
    }
    if (!queue->empty()) next = std::min(next, connections_.at(queue->front())->until);
  }
  for (const int sock : std::vector<int>(closers_.begin(), closers_.end())) {
    Connection& c = *connections_.at(sock);
    const auto bound = std::min(c.until, c.quiet_until);
    if (bound <= now) {
      end(c);
    } else {
      next = std::min(next, bound);
    }
  }
  if (!writers_.empty()) {
    if (next_offer_ <= now) {
      for (const int sock : std::vector<int>(writers_.begin(), writers_.end())) {
        write_some(*connections_.at(sock), now);
      }
      next_offer_ = now + kOfferSlice;
    }
    if (!writers_.empty()) next = std::min(next, next_offer_);
  }
  if (!listening_ && !stop_seen_) {
    const bool room =
        connections_.size() < most_ || !kept_.empty() || !fresh_.empty() || !reading_.empty();
    if (paused_until_ <= now && room) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = listener_;
      listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &event) == 0;
    } else if (paused_until_ > now) {
      next = std::min(next, paused_until_);
    }
  }
  dispatch();
  if (stop_seen_) next = std::min(next, stop_at_);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

bool ConnectionLoop::watch(Connection& c, unsigned events) {
  if (events == c.watched) return true;
  epoll_event event{};
  event.events = events;
  event.data.fd = c.sock;
  const int op = events == 0 ? EPOLL_CTL_DEL : c.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_, op, c.sock, &event) != 0) return false;
  c.watched = events;
  return true;
}

void ConnectionLoop::accept_some(Clock::time_point now) {
  for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
    const bool full = connections_.size() >= most_;
    if (full && kept_.empty() && fresh_.empty() && reading_.empty()) {
      // Every connection has a request being answered: the next one waits
      // in the listen queue until one of them ends.
      epoll_event none{};
      none.data.fd = listener_;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &none);
      listening_ = false;
      paused_until_ = now;
      return;
    }
    const int sock = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && give_way()) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Nothing to give way: the connections in service end within their
        // bounds; until then the new ones wait in the listen queue.
        epoll_event none{};
        none.data.fd = listener_;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &none);
        listening_ = false;
        paused_until_ = now + kOfferSlice;
      }
      return;
    }
    if (full) give_way();
    // An answer's head and body may go out in two writes; without this the
    // body of a keep-alive answer waits for the client's delayed
    // acknowledgement of the head (about 40 ms).
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto& c = connections_[sock];
    c = std::make_unique<Connection>();
    c->sock = sock;
    c->requests_left = requests_;
    enter_waiting(*c, false, now);
  }
}

// Closes the connection that has waited longest for a request, a
// kept-alive one first, or else the one that has been reading its head
// longest.
bool ConnectionLoop::give_way() {
  for (auto* queue : {&kept_, &fresh_, &reading_}) {
    if (!queue->empty()) {
      end(*connections_.at(queue->front()));
      return true;
    }
  }
  return false;
}

bool ConnectionLoop::enter_waiting(Connection& c, bool kept_alive, Clock::time_point now) {
  c.state = Connection::State::kWaiting;
  if (kept_alive) return enter_queue(c, kept_, now + keep_alive_);
  return enter_queue(c, fresh_, now + kRequestWait);
}

bool ConnectionLoop::enter_reading(Connection& c, Clock::time_point now) {
  c.state = Connection::State::kReading;
  return enter_queue(c, reading_, now + kHeadArrival);
}

bool ConnectionLoop::enter_queue(Connection& c, std::list<int>& queue, Clock::time_point until) {
  c.until = until;
  c.queue = &queue;
  c.place = queue.insert(queue.end(), c.sock);
  if (watch(c, EPOLLIN | EPOLLRDHUP)) return true;
  end(c);
  return false;
}

void ConnectionLoop::read_head(Connection& c, Clock::time_point now) {
  char chunk[kReadChunk];
  const ssize_t got = ::recv(c.sock, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {  // the client ended its side, or failed: no answer
    end(c);
    return;
  }
  if (c.state == Connection::State::kWaiting) {
    leave(c);
    if (!enter_reading(c, now)) return;
  }
  c.input.append(chunk, static_cast<size_t>(got));
  check_head(c, now);
}

// Follows the head over what has come of it: once it is whole the request
// waits for a thread; once it crosses a bound it is refused.
void ConnectionLoop::check_head(Connection& c, Clock::time_point now) {
  for (; c.checked < c.input.size() && !c.head.whole(); ++c.checked) {
    if (c.head.take(c.input[c.checked])) continue;
    const char* status = c.head.refusal() == HeadRefusal::kRequestLine
                             ? "414 URI Too Long"
                             : "431 Request Header Fields Too Large";
    leave(c);
    c.last = true;
    start_writing(
        c, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        now);
    return;
  }
  if (!c.head.whole()) return;
  leave(c);
  c.state = Connection::State::kQueued;
  if (!watch(c, 0)) {
    end(c);
    return;
  }
  ready_.push_back(c.sock);
}

void ConnectionLoop::dispatch() {
  while (!ready_.empty() && in_flight_ < static_cast<size_t>(kThreads) &&
         held_ < kMostAnswerBytes) {
    Connection& c = *connections_.at(ready_.front());
    ready_.pop_front();
    c.state = Connection::State::kProcessing;
    auto request = std::make_shared<Request>();
    request->sock = c.sock;
    request->input.swap(c.input);
    request->empty_header_lines = c.head.names();
    request->bare_lf = c.head.bare_lf();
    request->last = c.requests_left <= 1 || stop_seen_;
    c.checked = 0;
    ++in_flight_;
    threads_->enqueue([this, request] {
      Answer answer;  // none, and the connection's end, when it fails
      try {
        answer = process_(*request);
      } catch (const std::exception&) {
        answer = Answer();
      }
      answered(request->sock, std::move(answer));
    });
  }
}

void ConnectionLoop::answered(int sock, Answer answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loop_over_) {
      answers_.emplace_back(sock, std::move(answer));
      wake_up(wake_);
      return;
    }
  }
  ::close(sock);
}

void ConnectionLoop::take_answers(Clock::time_point now) {
  std::vector<std::pair<int, Answer>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answers.swap(answers_);
  }
  for (auto& [sock, answer] : answers) {
    --in_flight_;
    Connection& c = *connections_.at(sock);
    --c.requests_left;
    c.last = answer.last || c.requests_left == 0;
    c.input = std::move(answer.rest);
    start_writing(c, std::move(answer.output), now);
  }
}

void ConnectionLoop::start_writing(Connection& c, std::string output, Clock::time_point now) {
  c.state = Connection::State::kWriting;
  c.output = std::move(output);
  c.written = 0;
  held_ += c.output.size();
  c.until = now + kProgressSpan;
  c.span_taken = 0;
  write_some(c, now);
}

void ConnectionLoop::write_some(Connection& c, Clock::time_point now) {
  while (c.written < c.output.size()) {
    const ssize_t sent = ::send(c.sock, c.output.data() + c.written, c.output.size() - c.written,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.written += static_cast<size_t>(sent);
      c.span_taken += static_cast<size_t>(sent);
      if (c.span_taken >= kLeastBytesPerSpan) {
        c.until = now + kProgressSpan;
        c.span_taken = 0;
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!full || now >= c.until || (stop_seen_ && now >= stop_at_)) {
      end(c);  // failed, or cut off
      return;
    }
    writers_.insert(c.sock);
    if (!watch(c, EPOLLOUT)) end(c);
    return;
  }
  writers_.erase(c.sock);
  held_ -= c.output.size();
  std::string().swap(c.output);
  after_answer(c, now);
}

void ConnectionLoop::after_answer(Connection& c, Clock::time_point now) {
  if (c.last) {
    begin_closing(c, now);
    return;
  }
  c.head.restart();
  c.checked = 0;
  const int sock = c.sock;
  if (c.input.empty()) {
    if (!enter_waiting(c, true, now)) return;
  } else if (enter_reading(c, now)) {
    // The next request, pipelined behind this one, has begun to come.
    check_head(c, now);
  } else {
    return;
  }
  if (stop_seen_) finish_at_stop(sock, true, now);
}

void ConnectionLoop::begin_closing(Connection& c, Clock::time_point now) {
  c.state = Connection::State::kClosing;
  ::shutdown(c.sock, SHUT_WR);
  c.until = now + kLingerBound;
  if (stop_seen_) c.until = std::min(c.until, stop_at_);
  c.quiet_until = now + kLingerQuiet;
  c.discarded = 0;
  closers_.insert(c.sock);
  if (!watch(c, EPOLLIN | EPOLLRDHUP)) end(c);
}

void ConnectionLoop::read_away(Connection& c, Clock::time_point now) {
  char discard[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(c.sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) break;
    c.discarded += static_cast<size_t>(got);
    c.quiet_until = now + kLingerQuiet;
    if (c.discarded >= kDiscardAtClose) break;
  }
  end(c);
}

// Takes the connection out of the queue or set of its state.
void ConnectionLoop::leave(Connection& c) {
  if (c.queue != nullptr) {
    c.queue->erase(c.place);
    c.queue = nullptr;
  }
  if (c.state == Connection::State::kWriting) {
    writers_.erase(c.sock);
    held_ -= c.output.size();
    std::string().swap(c.output);
  }
  if (c.state == Connection::State::kClosing) closers_.erase(c.sock);
  if (c.state == Connection::State::kQueued) {
    const auto queued = std::find(ready_.begin(), ready_.end(), c.sock);
    if (queued != ready_.end()) ready_.erase(queued);
  }
}

// Closes the connection (it leaves the epoll set with its close).
void ConnectionLoop::end(Connection& c) {
  leave(c);
  const int sock = c.sock;
  connections_.erase(sock);
  ::close(sock);
}

// The stop: no new connection is taken, and each connection waiting for a
// request or reading a head is finished.
void ConnectionLoop::begin_stop(Clock::time_point now) {
  stop_seen_ = true;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  ::close(listener_);
  listener_ = -1;
  listening_ = false;
  std::vector<int> open(kept_.begin(), kept_.end());
  open.insert(open.end(), fresh_.begin(), fresh_.end());
  open.insert(open.end(), reading_.begin(), reading_.end());
  for (const int sock : open) finish_at_stop(sock, false, now);
}

// At a stop, a connection waiting for a request or reading a head takes
// what has arrived: a whole head is answered as the connection's last, one
// over the bounds refused; else the connection closes (after an answer, as
// after a last one).
void ConnectionLoop::finish_at_stop(int sock, bool answered, Clock::time_point now) {
  for (;;) {
    const auto found = connections_.find(sock);
    if (found == connections_.end()) return;
    Connection& c = *found->second;
    if (c.state != Connection::State::kWaiting && c.state != Connection::State::kReading) return;
    const size_t before = c.input.size();
    read_head(c, now);
    const auto still = connections_.find(sock);
    if (still == connections_.end()) return;
    Connection& after = *still->second;
    const bool open =
        after.state == Connection::State::kWaiting || after.state == Connection::State::kReading;
    if (open && after.input.size() == before) {  // nothing more has arrived
      if (answered) {
        leave(after);
        begin_closing(after, now);
      } else {
        end(after);
      }
      return;
    }
  }
}

}  // namespace exporting
