// exporting::ConnectionLoop: the export service's connections outside the
// making of their answers. One thread runs it (run()): it accepts the
// connections, waits for their requests, reads each request's head, hands
// a request whose head is whole to one of kThreads threads to be answered
// (the Process given), writes the answer it gets back, and closes the
// connection after its last answer. So a connection holds a thread only
// while its answer is being made; a client that sends or reads slowly
// holds none.
//
// - A new connection must send its first byte within kRequestWait, a
//   kept-alive one (after an answer) within the keep-alive time; its head
//   must then come whole within kHeadArrival of its first byte. Else it is
//   closed without an answer.
// - A head is bounded: a line longer than kLongestHeadLine bytes (its CR LF
//   not counted), more than kMostHeadFields lines after the request line,
//   or more than kLongestHead bytes in all. Reading stops at the byte that
//   crosses the bound; the answer is 414 (a request line) or 431 (the rest
//   of the head), the connection's last. No request has a body: what comes
//   after a head is the next request's.
// - At most `most_connections` (run()) connections are held at once. A new
//   one beyond that takes the place of one waiting for a request, the one
//   that has waited longest (a kept-alive one first, then one that has sent
//   nothing), or else of the one that has been reading its head longest;
//   when every connection has a request being answered, no connection is
//   taken from the listen queue until one ends.
// - Requests are handed to the threads in the order their heads came, while
//   a thread is free and the answers being written hold less than
//   kMostAnswerBytes in all.
// - An answer is written while the client takes it. Progress is judged
//   over spans of kProgressSpan: each kLeastBytesPerSpan bytes the socket
//   takes start a new span, and a client that lets a span pass without
//   taking that much is cut off (closed). The socket is offered the rest
//   every 100 ms besides when the system says it has room: the system says
//   so only once a good part of its buffer is free, and a client that reads
//   slowly but steadily would look stuck for longer than a span.
// - After a connection's last answer its sending side is shut down, then
//   what the client still sends is read away until the client ends its
//   side, sends nothing for 200 ms, or for at most 2 s and 64 KiB; then it
//   is closed. So the end of the answer is not lost to a reset.
// - Stop (any thread, also before run()): the listening socket closes; a
//   connection waiting for a request, or for the rest of its head, is
//   closed, unless a whole head has arrived by then, which is answered as
//   the connection's last; so is one that has arrived behind an answer
//   being written, once that answer is. Answers being made and written go
//   on until kAnswersAtStop after the stop; then the loop closes what is
//   left and run() returns. A thread that ends its answer later closes its
//   connection itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace httplib {
class ThreadPool;
}

namespace exporting {

class ConnectionLoop {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kRequestWait{5};
  static constexpr std::chrono::seconds kHeadArrival{10};
  static constexpr size_t kLongestHeadLine = 8190;
  static constexpr size_t kMostHeadFields = 100;
  static constexpr size_t kLongestHead = 64 * 1024;
  static constexpr int kThreads = 128;
  static constexpr size_t kMostConnections = 4096;
  static constexpr size_t kMostAnswerBytes = size_t{1} << 30;
  static constexpr std::chrono::seconds kAnswersAtStop{5};
  static constexpr std::chrono::seconds kProgressSpan{30};
  static constexpr size_t kLeastBytesPerSpan = 30 * 1024;

  // A request whose head has come whole.
  struct Request {
    int sock = -1;                                // for the addresses only
    std::string input;                            // the head, then what the client sent after it
    std::vector<std::string> empty_header_lines;  // names of lines with an empty value
    bool bare_lf = false;                         // a line of the head ended in a bare LF
    bool last = false;                            // its answer is the connection's last
  };
  // Its answer, whole.
  struct Answer {
    std::string output;
    std::string rest;  // the input after the request: the next one's
    bool last = true;  // the connection closes after it
  };
  // Makes an answer; on one of the loop's threads.
  using Process = std::function<Answer(Request&)>;

  explicit ConnectionLoop(Process process);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // The connections held at once with the process's descriptor limit as it
  // is now: kMostConnections, or half the limit when that is fewer (the
  // other half is for the rest of the service's work).
  static size_t descriptor_cap();

  // Serves the listening socket until stop(), and closes it. Each
  // connection answers at most `requests` requests and waits at most
  // `keep_alive` for the next. Empty when it ran; else why it could not.
  std::string run(int listener, size_t requests, std::chrono::seconds keep_alive,
                  size_t most_connections);
  bool running() const { return running_; }
  void stop();

 private:
  struct Connection;

  // Run's parts, on the loop's thread. Serve gives why the loop failed, if
  // it did.
  std::string serve(int epoll, int listener);
  bool watch(Connection& c, unsigned events);
  void accept_some(Clock::time_point now);
  bool give_way();
  // False when the connection could not be watched, and was closed.
  bool enter_waiting(Connection& c, bool kept_alive, Clock::time_point now);
  bool enter_reading(Connection& c, Clock::time_point now);
  // At the end of the queue, watched for input, closed at the time.
  bool enter_queue(Connection& c, std::list<int>& queue, Clock::time_point until);
  void read_head(Connection& c, Clock::time_point now);
  void check_head(Connection& c, Clock::time_point now);
  void dispatch();
  void take_answers(Clock::time_point now);
  void start_writing(Connection& c, std::string output, Clock::time_point now);
  void write_some(Connection& c, Clock::time_point now);
  void after_answer(Connection& c, Clock::time_point now);
  void begin_closing(Connection& c, Clock::time_point now);
  void read_away(Connection& c, Clock::time_point now);
  void leave(Connection& c);
  void end(Connection& c);
  int tick(Clock::time_point now);
  void begin_stop(Clock::time_point now);
  void finish_at_stop(int sock, bool answered, Clock::time_point now);
  // From a thread: the answer goes to the loop, or is dropped with its
  // connection once the loop has ended.
  void answered(int sock, Answer answer);

  const Process process_;
  const int wake_;
  std::atomic<bool> running_{false};

  std::mutex mutex_;  // guards what follows up to the loop's own state
  bool stopping_ = false;
  Clock::time_point stop_bound_{};
  bool loop_over_ = false;
  std::vector<std::pair<int, Answer>> answers_;

  // The loop's own state, for one run.
  int epoll_ = -1;
  int listener_ = -1;
  size_t requests_ = 0;
  std::chrono::seconds keep_alive_{0};
  size_t most_ = 0;
  bool listening_ = false;
  Clock::time_point paused_until_{};
  bool stop_seen_ = false;
  Clock::time_point stop_at_{};
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // Connections waiting for a request or reading a head, each queue in the
  // order of its connections' ends.
  std::list<int> kept_;
  std::list<int> fresh_;
  std::list<int> reading_;
  std::deque<int> ready_;            // whole heads, for a thread
  std::unordered_set<int> writers_;  // answers the socket did not take whole
  std::unordered_set<int> closers_;
  Clock::time_point next_offer_{};
  size_t in_flight_ = 0;
  size_t held_ = 0;  // bytes of the answers being written
  std::unique_ptr<httplib::ThreadPool> threads_;
};

}  // namespace exporting
