// exporting::RequestServer: the HTTP library's server with the limits the
// export service needs against slow and hostile clients. Everything but the
// connection loop is the library's own.
//
// - A request (line, headers and any body) must arrive whole within
//   kRequestArrival of its first byte; a client that sends a byte now and
//   then, renewing the library's read time-out each time, is cut off.
// - Connections are served by kConnectionThreads threads, and the listen
//   backlog holds kListenBacklog connections, enough for a burst of the
//   gateway's requests. A slow client holds its thread until its deadline;
//   the threads are many more than a handful of them can tie up.
// - Requests pipelined on one connection are answered one after the other:
//   what was read past a request stays for the next. An answer with
//   "Connection: close" is the connection's last: what follows it is read
//   away unprocessed and the connection closed.
// - A request the library refuses before setting it up (400, 414) is
//   answered and its connection closed at once: the stream after it has no
//   known place to go on from.
// - No route takes a body: a request that declares one (a length above 0,
//   or chunks) answers 413 before anything of the body is read, and its
//   connection is closed; the library's payload limit is 0 besides.
// - Accepted sockets send at once (TCP_NODELAY): a keep-alive client gets
//   each answer without waiting for its own delayed acknowledgement.
// - An answer is written while the client takes it, however slowly; a
//   client that takes nothing for the write time-out (5 s) is cut off.
// - Stop: a connection waiting for its next request, or for the rest of
//   one, ends within 100 ms. The next request that has arrived by then is
//   still answered (with "Connection: close", so the one after it is not).
//   Answers being written go on until kAnswersAtStop after the stop's
//   start; what the socket has not taken by then is not sent (the system
//   still delivers what it took, after the process has ended).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>

namespace exporting {

class RequestServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds kRequestArrival{5};
  static constexpr int kConnectionThreads = 128;
  static constexpr int kListenBacklog = 256;
  static constexpr std::chrono::seconds kAnswersAtStop{5};

  RequestServer();

  // As the library's, with the larger listen backlog.
  bool bind_to_port(const std::string& host, int port);
  int bind_to_any_port(const std::string& host);
  // As the library's, and starts the bound for answers being written.
  void stop();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void widen_backlog();

  // When answers being written at a stop are cut (steady-clock ticks); 0
  // while running.
  std::atomic<std::chrono::steady_clock::rep> stop_bound_{0};
};

}  // namespace exporting
