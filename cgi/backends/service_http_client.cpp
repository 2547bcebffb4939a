/*
 * Implements LibraryClient on top of cpp-httplib. Each request method forwards to one
 * httplib::Client and reduces the library's Result to an Exchange, and ServiceHttpClient then
 * turns that into a response or an exception. Host, port, connection time-out and Basic
 * credentials are fixed once, in the constructor.
 */
#include "cgi/backends/service_http_client.h"

#include <httplib.h>

#include <type_traits>

namespace service_http {

static_assert(std::is_same_v<Params, httplib::Params>, "parameters go to the library as they are");

namespace {

// An answer counts only when the error is 0 and a response exists. Otherwise just the error number
// is kept. An error of 0 with no response leaves answered false, which finish reports as a 500.
Exchange exchangeOf(const httplib::Result& result) {
  Exchange exchange;
  exchange.error = static_cast<int>(result.error());
  if (exchange.error == 0 && result) {
    exchange.answered = true;
    exchange.statusCode = result->status;
    exchange.body = result->body;
    exchange.reason = result->reason;
  }
  return exchange;
}

}  // namespace

std::string transportFailureText(int error) {
  const std::string name = httplib::to_string(static_cast<httplib::Error>(error));
  return name + " (" + std::to_string(error) + ") / " + name;
}

LibraryClient::LibraryClient(const ExportClientSettings& settings, BasicAuthRule rule)
    : client_(std::make_unique<httplib::Client>("http://" + settings.ip() + ":" +
                                                std::to_string(settings.port()))) {
  // The time-out is whole seconds with 0 microseconds; a value of 0 leaves the library's own
  // default.
  if (settings.timeout() != 0) {
    client_->set_connection_timeout(static_cast<time_t>(settings.timeout()), 0);
  }
  // With login "u" and an empty password, LoginOnly sends credentials with an empty password,
  // while LoginAndPassword sends none.
  const bool withCredentials = rule == BasicAuthRule::LoginOnly
                                   ? !settings.login().empty()
                                   : !settings.login().empty() && !settings.passw().empty();
  if (withCredentials) client_->set_basic_auth(settings.login(), settings.passw());
}

LibraryClient::~LibraryClient() = default;

Exchange LibraryClient::get(const std::string& path, const Params& params, const Headers& headers) {
  // The library's header map compares names without case; the order of the
  // caller's map is kept.
  const httplib::Headers libraryHeaders(headers.begin(), headers.end());
  return exchangeOf(client_->Get(path, params, libraryHeaders));
}

Exchange LibraryClient::post(const std::string& path, const std::string& body,
                             const char* contentType) {
  return exchangeOf(client_->Post(path, body, contentType));
}

Exchange LibraryClient::postForm(const std::string& path, const Params& params) {
  return exchangeOf(client_->Post(path, params));
}

Exchange LibraryClient::deleteBody(const std::string& path, const std::string& body,
                                   const char* contentType) {
  return exchangeOf(client_->Delete(path, body, contentType));
}

void LibraryClient::stop() { client_->stop(); }

}  // namespace service_http
