#include "export_server/archive_client.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace api {
namespace v1 {

namespace {

service_http::ExportClientSettings settings_of(const std::string& ip, int32_t port,
                                               const std::string& login,
                                               const std::string& password) {
  // Time-out 0: the library's own.
  return service_http::ExportClientSettings().ip(ip).port(port).login(login).passw(password).timeout(0);
}

}  // namespace

Client::Client(const std::string& ip, int32_t port, const std::string& login,
               const std::string& password)
    : client_(service_http::buildServiceClient<ArchiveApi>(
          settings_of(ip, port, login, password), service_http::BasicAuthRule::LoginOnly)) {}

zelk_single_archive_entry_info Client::get_archive(const std::string& camera,
                                                   const boost::posix_time::ptime& begin,
                                                   const boost::posix_time::ptime& end) {
  const service_http::Params params{{"begin", boost::posix_time::to_iso_extended_string(begin)},
                                    {"end", boost::posix_time::to_iso_extended_string(end)},
                                    {"id", camera}};
  const service_http::Headers headers{{"Accept-Encoding", "gzip,deflate"}};
  const auto answer = client_.get("/api/v1/get_archive", params, headers);
  answer.ensureOk();
  return service_http::unwrapAnswer<ArchiveApi>(answer.body, zelk_single_archive_entry_info());
}

}  // namespace v1
}  // namespace api
