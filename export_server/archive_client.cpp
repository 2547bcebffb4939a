#include "export_server/archive_client.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace api {
namespace v1 {

namespace {

// How often the watch looks at the cancel flag and the clock.
constexpr std::chrono::milliseconds kWatchSlice(50);

service_http::ExportClientSettings settings_of(const std::string& ip, int32_t port,
                                               const std::string& login,
                                               const std::string& password,
                                               std::chrono::seconds deadline) {
  // Time-out 0: the library's own.
  return service_http::ExportClientSettings()
      .ip(ip)
      .port(port)
      .login(login)
      .passw(password)
      .timeout(deadline.count());
}

// Watches one exchange on a thread of its own: once the deadline has passed
// or the cancel flag is set, it stops the client, again every slice until
// the exchange is over (a stop that comes before the request is sent does
// nothing). The exchange is over when the watch is destroyed.
class ExchangeWatch {
 public:
  ExchangeWatch(service_http::ServiceHttpClient<ArchiveApi>& client, std::chrono::seconds deadline,
                const std::atomic<bool>* cancel)
      : client_(client),
        until_(std::chrono::steady_clock::now() + deadline),
        limited_(deadline.count() > 0),
        cancel_(cancel),
        thread_([this] { watch(); }) {}
  ~ExchangeWatch() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ExchangeWatch(const ExchangeWatch&) = delete;
  ExchangeWatch& operator=(const ExchangeWatch&) = delete;

  bool expired() {
    std::lock_guard<std::mutex> hold(mutex_);
    return expired_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!over_) {
      changed_.wait_for(lock, kWatchSlice);
      if (over_) break;
      const bool late = limited_ && std::chrono::steady_clock::now() >= until_;
      if (!late && !(cancel_ != nullptr && cancel_->load())) continue;
      expired_ = expired_ || late;
      lock.unlock();
      client_.stop();
      lock.lock();
    }
  }

  service_http::ServiceHttpClient<ArchiveApi>& client_;
  const std::chrono::steady_clock::time_point until_;
  const bool limited_;
  const std::atomic<bool>* cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: started when everything else is ready
};

}  // namespace

Client::Client(const std::string& ip, int32_t port, const std::string& login,
               const std::string& password, std::chrono::seconds deadline)
    : client_(service_http::buildServiceClient<ArchiveApi>(
          settings_of(ip, port, login, password, deadline),
          service_http::BasicAuthRule::LoginOnly)),
      deadline_(deadline) {}

zelk_single_archive_entry_info Client::get_archive(const std::string& camera,
                                                   const boost::posix_time::ptime& begin,
                                                   const boost::posix_time::ptime& end) {
  const service_http::Params params{{"begin", boost::posix_time::to_iso_extended_string(begin)},
                                    {"end", boost::posix_time::to_iso_extended_string(end)},
                                    {"id", camera}};
  const service_http::Headers headers{{"Accept-Encoding", "gzip,deflate"}};
  service_http::ServiceHttpResponse<ArchiveApi> answer;
  {
    ExchangeWatch watch(client_, deadline_, cancel_.get());
    try {
      answer = client_.get("/api/v1/get_archive", params, headers);
    } catch (const HttpException& e) {
      if (!watch.expired()) throw;
      throw HttpException(e.code, "no whole answer from the archive API within " +
                                      std::to_string(deadline_.count()) + " s");
    }
  }
  answer.ensureOk();
  return service_http::unwrapAnswer<ArchiveApi>(answer.body, zelk_single_archive_entry_info());
}

}  // namespace v1
}  // namespace api
