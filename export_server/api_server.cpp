#include "export_server/api_server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/cross_site.h"
#include "export_server/archive_record/time_text.h"
#include "export_server/service_log.h"

namespace exporting {

namespace {

// After a list's text of this size or more is made, what its making freed
// in the C library's heaps is given back to the system.
constexpr size_t kLargeAnswer = 128 * 1024;

void answer(httplib::Response& response, const nlohmann::json& body) {
  response.set_content(body.dump(), "application/json");
}

void success(httplib::Response& response, const nlohmann::json& result) {
  answer(response, nlohmann::json{{"Result", result}, {"State", "OK"}});
}

// The failure answer. The text comes from an exception and may hold bytes
// that are no UTF-8; those are replaced rather than lost with the answer.
void error_answer(httplib::Response& response, const char* text) {
  const nlohmann::json body{{"ErrorMessage", text}, {"State", "error"}};
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

// Runs a handler's work; a standard exception becomes the failure answer.
template <class Work>
void handle(httplib::Response& response, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    error_answer(response, e.what());
  }
}

boost::posix_time::ptime read_time(const std::string& text) {
  if (text.empty()) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  return api::v1::read_local_time(text);
}

boost::uuids::uuid read_id(const httplib::Request& request) {
  const std::string text = request.get_param_value("id");
  if (text.empty()) throw std::runtime_error("no id");
  return boost::uuids::string_generator()(text);
}

// The camera id goes into every list and status answer; a text that the
// JSON writer refuses would break them for every client.
void check_camera(const std::string& camera) {
  try {
    static_cast<void>(nlohmann::json(camera).dump());
  } catch (const nlohmann::json::type_error&) {
    throw std::runtime_error("bad camera id: not UTF-8 text");
  }
}

// Headers that carry credentials stay out of the log.
bool is_secret_header(const std::string& name) {
  return strcasecmp(name.c_str(), "Authorization") == 0 ||
         strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ||
         strcasecmp(name.c_str(), "Cookie") == 0;
}

// Whether a browser marked the request as made for a page of another site
// (common/cross_site.h). Every copy of either header counts, an empty one
// too (RequestServer gives back the header lines the library drops for
// their empty value). The gateway, curl and scripts send neither.
bool from_another_site(const httplib::Request& request) {
  cross_site::RequestMarks marks;
  const auto origins = request.headers.equal_range("Origin");
  for (auto it = origins.first; it != origins.second; ++it) marks.origins.push_back(it->second);
  const auto sites = request.headers.equal_range("Sec-Fetch-Site");
  for (auto it = sites.first; it != sites.second; ++it) marks.fetchSites.push_back(it->second);
  marks.host = request.get_header_value("Host");
  return cross_site::isFromAnotherSite(marks);
}

// The acting routes (create, remove) refuse a request from another site's
// page: with the service listening on every address and no login, any page
// the operator opens could otherwise create exports (an <img> suffices) or
// delete them. The refusal is the failure answer and a log line.
bool refused_as_cross_site(const httplib::Request& request, httplib::Response& response) {
  if (!from_another_site(request)) return false;
  service_log(2, "exporting::ApiServer::refused_as_cross_site",
              "cross-site request refused: ", log_value(request.target),
              " Origin: ", log_value(request.get_header_value("Origin")),
              " Sec-Fetch-Site: ", log_value(request.get_header_value("Sec-Fetch-Site")),
              " Host: ", log_value(request.get_header_value("Host")));
  error_answer(response, "cross-site request refused");
  return true;
}

}  // namespace

unsigned clamp_workers(unsigned requested) {
  static const unsigned available = [] {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1u : hardware - 1;
  }();
  if (requested < 2) return 1;
  return std::min(requested, available);
}

std::string list_answer(const StatusList& records) {
  std::string text = R"({"Result":[)";
  for (const auto& record : records) {
    if (&record != records.data()) text += ',';
    text += nlohmann::json(*record).dump();
  }
  text += R"(],"State":"OK"})";
  return text;
}

ApiServer::ApiServer(ExportRun run) : workers_(std::move(run)) {
  // The library's own choice here (SO_REUSEPORT) would let a second service
  // share a port that is in use; an address in use must fail the bind.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    logging(request, response);
  });
}

ApiServer::~ApiServer() = default;

void ApiServer::configure(const ExportSettings& exports, const ApiSettings& api) {
  export_ = exports;
  api_ = api;
  workers_.configure(export_, api_);
}

void ApiServer::register_routes() {
  server_.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("pong", "text/plain");
  });
  server_.Get("/api/v1/exports", [this](const httplib::Request& request,
                                        httplib::Response& response) { list(request, response); });
  server_.Get("/api/v1/export/create",
              [this](const httplib::Request& request, httplib::Response& response) {
                create(request, response);
              });
  server_.Get("/api/v1/export", [this](const httplib::Request& request,
                                       httplib::Response& response) { status(request, response); });
  server_.Get("/api/v1/export/remove",
              [this](const httplib::Request& request, httplib::Response& response) {
                remove(request, response);
              });
}

bool ApiServer::start(unsigned threads, const std::string& ip, int port) {
  const unsigned n = clamp_workers(threads);
  register_routes();
  workers_.start(n);
  const int bound =
      port == 0 ? server_.bind_to_any_port(ip) : (server_.bind_to_port(ip, port) ? port : -1);
  if (bound <= 0) return false;
  // Only once the port is ours: a second copy of the service started by
  // mistake on the same port and folder must not delete the first's files.
  workers_.remove_leftovers();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return true;
    listening_ = true;
  }
  port_ = bound;
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  service_log(2, "exporting::ApiServer::start", "descriptor limit ", descriptors.rlim_cur,
              ": at most ", server_.connection_cap(), " connections at once");
  const bool served = server_.listen_after_bind();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    listening_ = false;
  }
  changed_.notify_all();
  if (!served) throw std::runtime_error("the connections' loop cannot run: " + server_.failure());
  return true;
}

void ApiServer::stop() {
  service_log(2, "exporting::ApiServer::stop", "CTRL-C handler is called");
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // The listen loop may be about to begin: the library ignores a stop that
    // comes before it runs, so wait until it does (or start has returned).
    while (listening_ && !server_.is_running()) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  // A create read from here on, before or after the listener closes, gets
  // the error answer; an answer being written is written whole.
  workers_.close();
  server_.stop_serving();
  workers_.stop();
}

void ApiServer::create(const httplib::Request& request, httplib::Response& response) {
  if (refused_as_cross_site(request, response)) return;
  handle(response, [&] {
    const std::string camera = request.get_param_value("id");
    const auto from = read_time(request.get_param_value("from"));
    const auto to = read_time(request.get_param_value("to"));
    if (camera.empty() || from.is_not_a_date_time() || to.is_not_a_date_time()) {
      throw std::runtime_error("bad request arguments");
    }
    if (to <= from) throw std::runtime_error("the end of the span is not after its begin");
    check_camera(camera);
    const boost::uuids::uuid id = workers_.create(camera, from, to);
    success(response, nlohmann::json{{"id", id_text(id)}});
  });
}

void ApiServer::status(const httplib::Request& request, httplib::Response& response) {
  handle(response, [&] { success(response, workers_.status(read_id(request))); });
}

void ApiServer::remove(const httplib::Request& request, httplib::Response& response) {
  if (refused_as_cross_site(request, response)) return;
  handle(response, [&] {
    workers_.remove(read_id(request));
    success(response, nlohmann::json{{"status", ""}});
  });
}

// The answer is a copy of the list's text, which the connection keeps while
// it writes it.
void ApiServer::list(const httplib::Request&, httplib::Response& response) {
  handle(response, [&] {
    response.body = *list_text();
    response.set_header("Content-Type", "application/json");
  });
}

std::shared_ptr<const std::string> ApiServer::list_text() {
  const std::shared_ptr<const StatusList> records = workers_.list();
  std::lock_guard<std::mutex> lock(list_mutex_);
  if (records != listed_) {
    listed_text_ = std::make_shared<const std::string>(list_answer(*records));
    listed_ = records;
    if (listed_text_->size() >= kLargeAnswer) malloc_trim(0);
  }
  return listed_text_;
}

void ApiServer::logging(const httplib::Request& request, const httplib::Response& response) {
  if (!logEnabledFor(3)) return;
  std::ostringstream text;
  text << "\n HTTP @ " << request.remote_addr << ":" << request.remote_port << " --> "
       << log_value(request.version) << "  " << log_value(request.method) << "  "
       << log_value(request.target) << "\n";
  for (const auto& [name, value] : request.headers) {
    if (!is_secret_header(name)) text << log_value(name) << ": " << log_value(value) << "\n";
  }
  text << "\n"
       << "status: " << response.status << ", reason: " << response.reason << ": ";
  for (const auto& [name, value] : response.headers) text << name << ": " << value << "\n";
  text << "\n" << log_value(response.body) << "\n";
  service_log(3, "exporting::ApiServer::logging", text.str());
}

}  // namespace exporting
