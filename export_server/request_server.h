// exporting::RequestServer: the HTTP library's server with the limits the
// export service needs against slow and hostile clients. Routing, parsing
// and answers are the library's; the connections are this server's own:
// its ConnectionLoop (connection_loop.h) accepts them, reads each
// request's head, writes each answer and closes them, and hands a request
// whose head is whole to process(), which runs the library's processing on
// one of the loop's threads and gives the answer back whole.
//
// - Requests pipelined on one connection are answered one after the other:
//   what came after a request stays for the next. A connection answers at
//   most the library's keep-alive count of requests (5); a request whose
//   Connection headers hold the option "close" (a comma-separated list,
//   any case), and an HTTP/1.0 request without "Connection: Keep-Alive",
//   get the connection's last answer, with "Connection: close".
// - Header lines with nothing after their colon, which the library drops,
//   are given back to the request with the empty value (an empty Origin
//   must count as sent). A request whose head has a line that ends in a
//   bare LF (which the library would skip, whatever it holds) is answered
//   400 and its connection closed.
// - A request the library refuses before setting it up (400, 414) is
//   answered and its connection closed: the stream after it has no known
//   place to go on from.
// - No route takes a body: a request that declares one (a length above 0,
//   or chunks) answers 413 and its connection is closed; nothing of the
//   body is read as a body. The library's payload limit is 0 besides.
// - A request's Range header is settled against the answer a route made
//   before the library applies it (range_bound.h): no answer holds a byte
//   of the body twice, nor more than 200 parts.
//
// The library's server is a private base: its own listen() and stop() would
// bypass the loop and the stop's bound.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

#include "export_server/connection_loop.h"

namespace exporting {

class RequestServer : private httplib::Server {
 public:
  static constexpr int kListenBacklog = 256;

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
  // bound or the loop could not run (failure() says why). A stop that came
  // first ends it at once.
  bool listen_after_bind();
  const std::string& failure() const { return failure_; }
  bool is_running() const { return loop_.running(); }
  // Closes the listening socket and every connection waiting for a request,
  // lets requests that have arrived be answered, and starts the bound for
  // answers being written. Any thread.
  void stop_serving();

  // The most connections held at once: ConnectionLoop::descriptor_cap(), or
  // fewer when set so (before listen_after_bind()).
  size_t connection_cap() const;
  void set_connection_cap(size_t most) { cap_ = most; }

 private:
  void widen_backlog();
  // Makes a request's answer with the library's processing; on one of the
  // loop's threads.
  ConnectionLoop::Answer process(ConnectionLoop::Request& request);

  ConnectionLoop loop_;
  size_t cap_ = ConnectionLoop::kMostConnections;
  std::string failure_;
};

}  // namespace exporting
