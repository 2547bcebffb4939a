// exporting::ApiServer: the export service's HTTP interface (routes and
// answers: docs/export_service.md).
//
// Owns the export workers and the HTTP server. start runs the listen loop on
// the calling thread until stop; stop may come from any other thread (the
// stop-signal thread), also before the loop has begun, and is never lost.
// The object must outlive a running stop.
//
// create and remove refuse a request that a browser marks as made for a page
// of another site (the rule of common/cross_site.h: an Origin that is not the
// Host's own, or a Sec-Fetch-Site other than same-origin and none; an empty
// one of either included) with the failure answer "cross-site request
// refused"; the gateway sends neither header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "export_server/request_server.h"
#include "export_server/settings.h"
#include "export_server/status_store.h"
#include "export_server/workers.h"

namespace exporting {

// The export thread count for a request: 1 below 2, else the smaller of the
// request and the hardware threads less one.
unsigned clamp_workers(unsigned requested);

// The list answer, {"Result":[records],"State":"OK"}, the same text as the
// success answer of the records' JSON array, written record by record: a
// JSON document of a long list costs several times its text.
std::string list_answer(const StatusList& records);

class ApiServer {
 public:
  explicit ApiServer(ExportRun run);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  void configure(const ExportSettings& exports, const ApiSettings& api);
  // Registers the routes, starts the export threads, binds, deletes what an
  // earlier run left in the export folder (Workers::remove_leftovers) and
  // listens until stop. Port 0 takes a free port (see port()). False when
  // the address cannot be bound; true after a stop. Throws
  // std::runtime_error, saying why, when the connections' loop cannot run.
  bool start(unsigned threads, const std::string& ip, int port);
  // Refuses every later create, closes the listening socket, then removes
  // every export and joins the export threads. Requests that have arrived
  // are still answered, whole. Call once.
  void stop();

  // The bound port; 0 until bound.
  int port() const { return port_; }

 private:
  void register_routes();
  void create(const httplib::Request& request, httplib::Response& response);
  void status(const httplib::Request& request, httplib::Response& response);
  void remove(const httplib::Request& request, httplib::Response& response);
  void list(const httplib::Request& request, httplib::Response& response);
  static void logging(const httplib::Request& request, const httplib::Response& response);
  // The list answer's text of the records as they are: made once for each
  // list the store gives, and shared by every answer made of that list.
  std::shared_ptr<const std::string> list_text();

  Workers workers_;
  RequestServer server_;  // the HTTP library's server with our limits
  ApiSettings api_;
  ExportSettings export_;

  std::mutex list_mutex_;
  std::shared_ptr<const StatusList> listed_;        // under list_mutex_
  std::shared_ptr<const std::string> listed_text_;  // its text, under list_mutex_

  std::atomic<int> port_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool listening_ = false;  // start has decided to listen and not yet returned
};

}  // namespace exporting
