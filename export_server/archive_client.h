// api::v1::Client: asks WebCgiGate, through the HTTP server that runs it,
// for the archive description of one camera and span
// (GET /api/v1/get_archive; docs/export_service.md).
//
// Basic authentication is sent whenever the login is not empty (an empty
// password is sent as empty). The HTTP library's own time-outs apply.
// Nothing is logged, retried or cached; every failure is an exception:
//  - api::HttpException: transport failure (the library's error number,
//    "Connection (2) / Connection"), no answer (500, "500 / internal data of
//    response is empty"), or a status other than 200 (the status, the
//    reason phrase);
//  - api::v1::ApiException: "State" is not exactly "OK" (what() is the
//    answer's "ErrorMessage", or "no 'ErrorMessage' key in answer");
//  - nlohmann::json's parse and type errors, and the record reader's errors.
//
// A client belongs to the one export thread that uses it.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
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
  Client(const std::string& ip, int32_t port, const std::string& login,
         const std::string& password);
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // The description of the camera's recordings between begin and end
  // (local times); the default record when the answer has no "Result".
  zelk_single_archive_entry_info get_archive(const std::string& camera,
                                             const boost::posix_time::ptime& begin,
                                             const boost::posix_time::ptime& end);

 private:
  service_http::ServiceHttpClient<ArchiveApi> client_;
};

}  // namespace v1
}  // namespace api
