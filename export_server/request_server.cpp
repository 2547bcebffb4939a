#include "export_server/request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "export_server/range_bound.h"

namespace exporting {

namespace {

// Set on the thread that makes the answer: the request's head had a line
// that ends in a bare LF, which the library would skip; it is refused (400).
thread_local bool bare_lf_head = false;
// Set by the pre-routing check on the thread that makes the answer: the
// request was refused before its routing (a body, which is never read, or a
// bare LF in its head), so the connection cannot go on.
thread_local bool request_refused = false;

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

// A request's stream while its answer is made: the head (and what came
// after it) is read from what the connection's loop has read, and the
// answer is written whole to memory, for the loop to send.
class AnswerStream : public httplib::Stream {
 public:
  AnswerStream(int sock, const std::string& input) : sock_(sock), input_(input) {}

  // What the answer is, and what came after the request.
  std::string take_output() { return std::move(output_); }
  std::string rest() const { return input_.substr(read_); }

  bool is_readable() const override { return read_ < input_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - read_);
    std::copy_n(input_.data() + read_, n, ptr);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // A body comes in one write after the head's: one block for both.
    output_.reserve(output_.size() + size);
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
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
  int sock_;
  const std::string& input_;
  size_t read_ = 0;
  std::string output_;
};

}  // namespace

RequestServer::RequestServer()
    : loop_([this](ConnectionLoop::Request& request) { return process(request); }) {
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

size_t RequestServer::connection_cap() const {
  return std::min(cap_, ConnectionLoop::descriptor_cap());
}

void RequestServer::stop_serving() { loop_.stop(); }

bool RequestServer::listen_after_bind() {
  // The loop owns the listening socket from here on, and closes it.
  const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
  if (listener == INVALID_SOCKET) {
    failure_ = "no bound port";
    return false;
  }
  failure_ = loop_.run(listener, keep_alive_max_count_,
                       std::chrono::seconds(keep_alive_timeout_sec_), connection_cap());
  return failure_.empty();
}

// Here a request is handed to the library's processing (parsing, routing,
// the handlers, the answer's text).
ConnectionLoop::Answer RequestServer::process(ConnectionLoop::Request& request) {
  AnswerStream stream(request.sock, request.input);
  bool closed = false;
  // The library sets a request up only once its line and headers have been
  // parsed; a request it refused (400, 414) leaves the connection at an
  // unknown place in the stream, so it ends there.
  bool parsed = false;
  bool closing = false;
  request_refused = false;
  bare_lf_head = request.bare_lf;
  const bool result =
      process_request(stream, request.last, closed, [&](httplib::Request& parsed_request) {
        parsed = true;
        for (const std::string& name : request.empty_header_lines) {
          parsed_request.headers.emplace(name, "");
        }
        // The library itself looks for "close" alone, in that case: the
        // answer says "Connection: close" when the request's one header
        // says exactly that.
        closing = asks_to_close(parsed_request);
        if (closing) {
          parsed_request.headers.erase("Connection");
          parsed_request.headers.emplace("Connection", "close");
        }
      });
  ConnectionLoop::Answer answer;
  answer.output = stream.take_output();
  answer.rest = stream.rest();
  // After an answer that said "Connection: close" (the library adds it when
  // the request asked for it or when told this was the last; the refusals
  // set it themselves) nothing more on this connection is processed; nor
  // after a request that could not be processed.
  answer.last = !result || closed || closing || request.last || !parsed || request_refused;
  return answer;
}

}  // namespace exporting
