// exporting::RequestServer: the HTTP library's server with the limits the
// export service needs against slow and hostile clients. Everything but the
// connection loop is the library's own.
//
// - A request (line, headers and any body) must arrive whole within
//   kRequestArrival of its first byte; a client that sends a byte now and
//   then, renewing the library's read time-out each time, is cut off.
// - Connections are served by kConnectionThreads threads, and the listen
//   backlog holds kListenBacklog connections, enough for a burst of the
//   gateway's requests. A slow client holds its thread until one of the
//   bounds here cuts it off; the threads are many more than a handful of
//   them can tie up.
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
//   lost to a reset.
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
// - Accepted sockets send at once (TCP_NODELAY): a keep-alive client gets
//   each answer without waiting for its own delayed acknowledgement.
// - An answer is written while the client takes it: a client that takes
//   nothing for the write time-out (5 s) is cut off, and so is one that
//   takes fewer than kLeastBytesPerWindow bytes in any kRateWindow of an
//   answer not yet finished (the windows follow each other from the
//   answer's first byte). A client that reads a byte now and then is cut
//   off within two windows; a steady reader of 2 KiB/s or more gets any
//   answer whole.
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
#include <cstddef>
#include <string>

namespace exporting {

class RequestServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds kRequestArrival{5};
  static constexpr int kConnectionThreads = 128;
  static constexpr int kListenBacklog = 256;
  static constexpr std::chrono::seconds kAnswersAtStop{5};
  static constexpr std::chrono::seconds kRateWindow{10};
  static constexpr size_t kLeastBytesPerWindow = 20 * 1024;

  RequestServer();

  // As the library's, with the larger listen backlog.
  bool bind_to_port(const std::string& host, int port);
  int bind_to_any_port(const std::string& host);
  // Stops as the library's stop() does, and starts the bound for answers
  // being written. Call this one, never the library's: that one, reached
  // through the base, skips the bound.
  void stop_serving();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void widen_backlog();

  // When answers being written at a stop are cut (steady-clock ticks); 0
  // while running.
  std::atomic<std::chrono::steady_clock::rep> stop_bound_{0};
};

}  // namespace exporting
