// exporting::RequestServer: the HTTP library's server with the limits the
// export service needs against slow and hostile clients. Routing, parsing
// and answers are the library's; the connections are this server's own.
//
// - Connections are accepted by the loop that listen_after_bind() runs. A
//   connection between requests (a new one that has sent nothing yet, or a
//   kept-alive one after an answer) holds no thread: the loop watches it
//   (epoll) and hands it to one of kConnectionThreads threads once it has
//   bytes to read. Its first byte must come within kRequestWait (new) or
//   the keep-alive time (after an answer), else the loop closes it. At most
//   kMostWaiting connections wait so, or half the descriptors the process
//   may open when that is fewer; a new one beyond that takes the place of
//   the one waiting longest, a kept-alive one first. So a client that
//   holds many idle connections takes no thread from anyone, and its
//   oldest connections give way to new ones. The listen backlog holds
//   kListenBacklog connections.
// - A request (line, headers and any body) must arrive whole within
//   kRequestArrival of its first byte; a client that sends a byte now and
//   then, renewing the library's read time-out each time, is cut off.
// - A request's head is bounded: a line longer than kLongestHeadLine bytes
//   (its CR LF not counted), more than kMostHeadFields lines after the
//   request line, or more than kLongestHead bytes in all. Reading stops at
//   the byte that crosses the bound, and the answer is 414 (a request line)
//   or 431 (the rest of the head), the connection's last.
// - Requests pipelined on one connection are answered one after the other:
//   what was read past a request stays for the next. A request whose
//   Connection headers hold the option "close" (a comma-separated list,
//   any case), and an HTTP/1.0 request without "Connection: Keep-Alive",
//   get the connection's last answer, with "Connection: close".
// - A connection ends after its last answer as follows: the writing side is
//   shut down, then what the client sends (requests pipelined behind, also
//   those still on their way) is read away unprocessed until the client
//   ends its side, or sends nothing for 200 ms, or for at most 2 s and
//   64 KiB; then the connection is closed. So the end of the answer is not
//   lost to a reset. This runs on the connection's thread.
// - Header lines with nothing after their colon, which the library drops,
//   are given back to the request with the empty value (an empty Origin
//   must count as sent). A request whose head has a line that ends in a
//   bare LF (which the library would skip, whatever it holds) is answered
//   400 and its connection closed.
// - A request the library refuses before setting it up (400, 414) is
//   answered and its connection closed at once: the stream after it has no
//   known place to go on from.
// - No route takes a body: a request that declares one (a length above 0,
//   or chunks) answers 413 before anything of the body is read, and its
//   connection is closed; the library's payload limit is 0 besides.
// - A request's Range header is settled against the answer a route made
//   before the library applies it (range_bound.h): no answer holds a byte
//   of the body twice, nor more than 200 parts.
// - Accepted sockets send at once (TCP_NODELAY): a keep-alive client gets
//   each answer without waiting for its own delayed acknowledgement.
// - An answer is written while the client takes it. Progress is judged
//   over spans of kProgressSpan: each kLeastBytesPerSpan bytes the socket
//   takes start a new span, and a client that lets a span pass without
//   taking that much is cut off. A span is long enough for a receive
//   window that the client's system keeps shut until much of its buffer is
//   free to open again, so a steady slow reader is never taken for a
//   stuck one; a client that takes nothing, or a byte now and then, holds
//   its thread for one span after its last kLeastBytesPerSpan bytes.
// - Stop: a connection waiting for its next request, or for the rest of
//   one, ends within 100 ms. The next request that has arrived by then is
//   still answered (with "Connection: close", so the one after it is not).
//   Answers being written go on until kAnswersAtStop after the stop's
//   start; what the socket has not taken by then is not sent (the system
//   still delivers what it took, after the process has ended).
//
// The library's server is a private base: its own listen() and stop() would
// bypass the loop and the stop's bound.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace exporting {

class RequestServer : private httplib::Server {
 public:
  static constexpr std::chrono::seconds kRequestArrival{5};
  static constexpr std::chrono::seconds kRequestWait{5};
  static constexpr int kConnectionThreads = 128;
  static constexpr size_t kMostWaiting = 4096;
  static constexpr int kListenBacklog = 256;
  static constexpr size_t kLongestHeadLine = 8190;
  static constexpr size_t kMostHeadFields = 100;
  static constexpr size_t kLongestHead = 64 * 1024;
  static constexpr std::chrono::seconds kAnswersAtStop{5};
  static constexpr std::chrono::seconds kProgressSpan{30};
  static constexpr size_t kLeastBytesPerSpan = 30 * 1024;

  RequestServer();
  ~RequestServer() override;

  // As the library's; they give back this server, never the library's.
  RequestServer& Get(const std::string& pattern, httplib::Server::Handler handler);
  RequestServer& set_logger(httplib::Logger logger);
  RequestServer& set_socket_options(httplib::SocketOptions options);

  // As the library's, with the larger listen backlog.
  bool bind_to_port(const std::string& host, int port);
  int bind_to_any_port(const std::string& host);
  // Serves the bound port until stop_serving(); false when nothing was
  // bound or the loop could not be set up. A stop that came first ends it
  // at once.
  bool listen_after_bind();
  bool is_running() const { return running_; }
  // Closes the listening socket and every connection waiting for a request,
  // lets requests that have arrived be answered, and starts the bound for
  // answers being written. Any thread.
  void stop_serving();

 private:
  struct Waiting;
  class WaitingConnections;

  void widen_backlog();
  // Serves a connection that has bytes to read, on a connection thread,
  // until its last answer, or until it waits for its next request.
  void serve(socket_t sock, size_t requests_left);
  // A kept-alive connection goes back to the loop to wait; closed instead
  // once the loop has ended.
  void hand_back(socket_t sock, size_t requests_left);

  // When answers being written at a stop are cut (steady-clock ticks); 0
  // while running.
  std::atomic<std::chrono::steady_clock::rep> stop_bound_{0};
  std::atomic<bool> running_{false};
  // Wakes the loop: a stop, or a connection handed back.
  int wake_ = -1;
  std::mutex mutex_;
  bool stopping_ = false;
  bool loop_over_ = false;
  std::vector<std::pair<socket_t, size_t>> handed_back_;
};

}  // namespace exporting
