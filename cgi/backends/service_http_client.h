// The client layer of the system's own HTTP services.
//
// Those services answer JSON in one envelope: {"State": "OK", "Result":
// payload} on success, another "State" with an "ErrorMessage" text
// otherwise. One service call is
//
//   auto client = buildServiceClient<Program>(settings);
//   auto payload = unwrapAnswer<Program>(client.get(path, params).ensureOk().body, fallback);
//
// Every failure leaves as an exception derived from std::exception:
//  - HttpException<Program>: the exchange failed (code = the HTTP library's
//    error number, text "Connection (2) / Connection"), brought no answer
//    (500, "500 / internal data of response is empty"), or, through
//    ensureOk, answered a status other than 200 (code = status, text = the
//    reason phrase);
//  - RefusalException<Program>: the envelope's "State" is not exactly "OK";
//  - nlohmann::json's parse and type errors for a body of the wrong shape.
// Nothing is logged, retried or cached here.
//
// Program is a tag type that gives each program its own exception types;
// the program names them after its own conventions, e.g.
//   namespace exporting {
//   struct ExportService;
//   using HttpException = service_http::HttpException<ExportService>;
//   using ClientException = service_http::RefusalException<ExportService>;
//   }
//
// Thread-safety: a client belongs to the thread that uses it; clients share
// nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace httplib {
class Client;
}

namespace service_http {

// When the client sends Basic authentication.
enum class BasicAuthRule {
  LoginAndPassword,  // only when login and password are both non-empty
  LoginOnly,         // whenever the login is non-empty, even with no password
};

// Where a service is and how to reach it. Each field has a reader and a
// chained setter of the same name:
//   ExportClientSettings().ip("127.0.0.1").port(30300).timeout(10)
class ExportClientSettings {
 public:
  const std::string& ip() const { return ip_; }
  int32_t port() const { return port_; }
  const std::string& login() const { return login_; }
  const std::string& passw() const { return passw_; }
  // Connection time-out in whole seconds; 0 keeps the library's own.
  int64_t timeout() const { return timeout_; }

  ExportClientSettings& ip(std::string value) {
    ip_ = std::move(value);
    return *this;
  }
  ExportClientSettings& port(int32_t value) {
    port_ = value;
    return *this;
  }
  ExportClientSettings& login(std::string value) {
    login_ = std::move(value);
    return *this;
  }
  ExportClientSettings& passw(std::string value) {
    passw_ = std::move(value);
    return *this;
  }
  ExportClientSettings& timeout(int64_t value) {
    timeout_ = value;
    return *this;
  }

 private:
  std::string ip_;  // host name or IPv4 address, without scheme or port
  int32_t port_ = 0;
  std::string login_;
  std::string passw_;
  int64_t timeout_ = 10;
};

// Query parameters: ascending byte order of the names, equal names in
// insertion order.
using Params = std::multimap<std::string, std::string>;
// Extra request headers, sent after the library's standard ones.
using Headers = std::multimap<std::string, std::string>;

template <class Program>
class HttpException : public std::exception {
 public:
  HttpException(int32_t statusCode, std::string text)
      : code(statusCode), message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  int32_t code;
  std::string message;
};

// The service answered, but refused: "State" is not "OK". what() is the
// service's "ErrorMessage", not the state.
template <class Program>
class RefusalException : public std::exception {
 public:
  RefusalException(std::string answerState, std::string text)
      : state(std::move(answerState)), message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string state;
  std::string message;
};

// The text of a transport failure: the library's name of the error, its
// number and the name again, e.g. "Connection (2) / Connection". A number
// the library does not know is named "Invalid".
std::string transportFailureText(int error);

// How one exchange ended, before any program's exception is chosen.
struct Exchange {
  int error = 0;          // the library's error number; 0 when none
  bool answered = false;  // the library handed over an answer
  int32_t statusCode = 0;
  std::string body;
  std::string reason;
};

// The library client of one service: the program-independent part of
// ServiceHttpClient. Each call sends one request and waits for its end.
class LibraryClient {
 public:
  LibraryClient(const ExportClientSettings& settings, BasicAuthRule rule);
  ~LibraryClient();
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  Exchange get(const std::string& path, const Params& params, const Headers& headers);
  Exchange post(const std::string& path, const std::string& body, const char* contentType);
  Exchange postForm(const std::string& path, const Params& params);
  Exchange deleteBody(const std::string& path, const std::string& body, const char* contentType);
  // May be called from another thread: breaks off the exchange in flight,
  // which ends with a transport failure (a connect in progress first runs
  // to its end or its time-out). Does nothing between exchanges.
  void stop();

 private:
  std::unique_ptr<httplib::Client> client_;
};

template <class Program>
struct ServiceHttpResponse {
  int32_t statusCode = 0;
  std::string body;
  std::string reason;  // the reason phrase of the status line

  // Throws HttpException(statusCode, reason) unless the status is 200.
  const ServiceHttpResponse& ensureOk() const {
    if (statusCode != 200) throw HttpException<Program>(statusCode, reason);
    return *this;
  }
};

// Owns one library client (plain HTTP, no keep-alive, no redirects followed;
// read and write time-outs are the library's 5 seconds). Movable; a
// moved-from client owns nothing and must not be used.
template <class Program>
class ServiceHttpClient {
 public:
  using Response = ServiceHttpResponse<Program>;

  explicit ServiceHttpClient(std::unique_ptr<LibraryClient> client) : client_(std::move(client)) {}
  ServiceHttpClient(ServiceHttpClient&&) noexcept = default;
  ServiceHttpClient& operator=(ServiceHttpClient&&) noexcept = default;

  // GET path, followed by "?" and the parameters as name=value joined by
  // "&" (values percent-encoded, upper-case hex); no query when empty.
  Response get(const std::string& path, const Params& params = {}, const Headers& headers = {}) {
    return finish(client_->get(path, params, headers));
  }
  // POST with the body unchanged, as "application/json".
  Response postJson(const std::string& path, const std::string& body) {
    return finish(client_->post(path, body, "application/json"));
  }
  // POST with the parameters encoded as for get(), as
  // "application/x-www-form-urlencoded".
  Response postForm(const std::string& path, const Params& params) {
    return finish(client_->postForm(path, params));
  }
  // DELETE with the body unchanged, as "application/json".
  Response deleteJson(const std::string& path, const std::string& body) {
    return finish(client_->deleteBody(path, body, "application/json"));
  }
  // See LibraryClient::stop.
  void stop() { client_->stop(); }

 private:
  static Response finish(Exchange exchange) {
    if (exchange.error != 0) {
      throw HttpException<Program>(exchange.error, transportFailureText(exchange.error));
    }
    if (!exchange.answered) {
      throw HttpException<Program>(500, "500 / internal data of response is empty");
    }
    return Response{exchange.statusCode, std::move(exchange.body), std::move(exchange.reason)};
  }

  std::unique_ptr<LibraryClient> client_;
};

// A client on "http://" + ip + ":" + port. A non-zero timeout becomes the
// connection time-out; Basic credentials follow the rule. Nothing is
// connected before the first request.
template <class Program>
ServiceHttpClient<Program> buildServiceClient(
    const ExportClientSettings& settings, BasicAuthRule rule = BasicAuthRule::LoginAndPassword) {
  return ServiceHttpClient<Program>(std::make_unique<LibraryClient>(settings, rule));
}

// Reads an answer body: parses it, checks the envelope and converts
// "Result" to T with T's JSON reading; a missing "Result" gives fallback.
// Throws RefusalException(state, "ErrorMessage" or "no 'ErrorMessage' key in
// answer") when "State" (empty when missing) is not exactly "OK"; the JSON
// library's errors pass unchanged (a body that is no object included).
template <class Program, class T>
T unwrapAnswer(const std::string& body, T fallback) {
  const nlohmann::json document = nlohmann::json::parse(body);
  const std::string state = document.value("State", std::string());
  if (state != "OK") {
    throw RefusalException<Program>(
        state, document.value("ErrorMessage", std::string("no 'ErrorMessage' key in answer")));
  }
  const auto result = document.find("Result");
  if (result == document.end()) return fallback;
  return result->template get<T>();
}

}  // namespace service_http
