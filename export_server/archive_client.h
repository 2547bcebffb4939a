// api::v1::Client: asks WebCgiGate, through the HTTP server that runs it,
// for the archive description of one camera and span
// (GET /api/v1/get_archive; docs/export_service.md).
//
// Basic authentication is sent whenever the login is not empty (an empty
// password is sent as empty). The HTTP library's own time-outs apply to each
// read and write; a deadline, when given, bounds the whole exchange (a
// server that trickles its answer byte by byte renews those time-outs for
// ever), and a cancel flag set by another thread breaks it off within 50 ms.
// Nothing is logged, retried or cached; every failure is an exception:
//  - api::HttpException: transport failure (the library's error number,
//    "Connection (2) / Connection"; past the deadline "no whole answer
//    from the archive API within <n> s"; cancelled: the library's error),
//    no answer (500, "500 / internal data of
//    response is empty"), or a status other than 200 (the status, the
//    reason phrase);
//  - api::v1::ApiException: "State" is not exactly "OK" (what() is the
//    answer's "ErrorMessage", or "no 'ErrorMessage' key in answer");
//  - nlohmann::json's parse and type errors, and the record reader's errors.
//
// A client belongs to the one export thread that uses it.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cgi/backends/service_http_client.h"
#include "export_server/archive_record/archive_record.h"

namespace api {

struct ArchiveApi;
using HttpException = service_http::HttpException<ArchiveApi>;

namespace v1 {

using ApiException = service_http::RefusalException<ArchiveApi>;

class Client {
 public:
  // A deadline of 0 leaves only the library's time-outs; else it also
  // bounds the connect.
  Client(const std::string& ip, int32_t port, const std::string& login, const std::string& password,
         std::chrono::seconds deadline = std::chrono::seconds(0));
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // The description of the camera's recordings between begin and end
  // (local times); the default record when the answer has no "Result".
  zelk_single_archive_entry_info get_archive(const std::string& camera,
                                             const boost::posix_time::ptime& begin,
                                             const boost::posix_time::ptime& end);

  // The flag watched by every later get_archive; null watches none.
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> cancel) {
    cancel_ = std::move(cancel);
  }

 private:
  service_http::ServiceHttpClient<ArchiveApi> client_;
  std::chrono::seconds deadline_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

}  // namespace v1
}  // namespace api
