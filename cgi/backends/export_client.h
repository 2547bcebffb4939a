// ExportClient: WebCgiGate's client of the export service, one blocking
// request per operation, and the records it sends and reads.
//
// The service's routes (all GET, answers in the service envelope):
//   /api/v1/export/create?id=&from=&to=  -> {"id": task UUID}
//   /api/v1/export?id=                   -> the task's Status
//   /api/v1/export/remove?id=            -> {"status": ""}
//   /api/v1/exports                      -> [Status...]
// Times travel as the local wall-clock readings the service works with, in
// ISO extended form (YYYY-MM-DDTHH:MM:SS[.ffffff]).
//
// Operations report nothing: every failure leaves as an exception, either of
// the service HTTP client (HttpException, ClientException, the JSON
// library's errors) or of the date-time and UUID libraries while a record is
// read.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cgi/backends/service_http_client.h"

namespace exporting {

// The export service as a program of the service HTTP client layer.
struct ExportService;

using HttpException = service_http::HttpException<ExportService>;
using ClientException = service_http::RefusalException<ExportService>;
using ExportClientSettings = service_http::ExportClientSettings;
using BasicAuthRule = service_http::BasicAuthRule;
using ServiceHttpClient = service_http::ServiceHttpClient<ExportService>;
using ServiceHttpResponse = service_http::ServiceHttpResponse<ExportService>;

inline ServiceHttpClient buildServiceClient(const ExportClientSettings& settings,
                                            BasicAuthRule rule = BasicAuthRule::LoginAndPassword) {
  return service_http::buildServiceClient<ExportService>(settings, rule);
}

template <class T>
T unwrapAnswer(const std::string& body, T fallback) {
  return service_http::unwrapAnswer<ExportService>(body, std::move(fallback));
}

using TaskId = boost::uuids::uuid;
using Time = boost::posix_time::ptime;

// Task states: code and name ("nil", "in_queue", "working", "done",
// "failed"). "nil" is the state of an unset record.
enum ExportTaskState : int32_t {
  kTaskNil = 0,
  kTaskInQueue = 1,
  kTaskWorking = 2,
  kTaskDone = 3,
  kTaskFailed = 4,
};

// The name of a code; "nil" for a code not in the table.
std::string stateName(int code);
// The code of a name compared after lowering ASCII letters; 0 when unknown.
int stateFromName(const std::string& name);

// The nil UUID for an empty text, else the text read as a UUID (either case,
// hyphens and braces optional). Throws std::runtime_error("invalid uuid
// string") for anything else.
TaskId get_id_from(const std::string& text);
// 36 characters, lower-case.
std::string idText(const TaskId& id);

// ISO extended text; "not-a-date-time" for an unset time.
std::string timeText(const Time& time);
// Reads ISO extended text (YYYY-MM-DDTHH:MM:SS, optionally a point and one
// to nine fraction digits). Any other shape, "not-a-date-time" included,
// throws boost::bad_lexical_cast before the date-time library sees it; a
// field out of its range throws the date-time library's error.
Time timeFromText(const std::string& text);

struct ExportRequest {
  std::string id;  // the camera identifier as the CGI request gave it
  Time from;       // local wall-clock readings of the span's ends
  Time to;
};

// The payload of the create answer.
struct ExportTaskRef {
  TaskId id{};
};

// The payload of the remove answer.
struct RemoveResult {
  std::string status;
};

// The task status record.
struct Status {
  std::string camera;
  Time from;  // unset (not-a-date-time) by default
  Time to;
  TaskId id{};
  int32_t progress = 0;  // percent; 100 when done
  int32_t state = kTaskNil;
  std::string relative_path;  // the result file, relative to the export folder
  std::string message;        // the failure's text of a failed task
};

// A multi-line text of the record, for debugging.
std::string statusToText(const Status& status);

// The export service's configuration (sent by send_config).
struct ExportServerConfig {
  struct Export {
    int64_t timeout = 0;
    std::string path;
  };
  struct Logs {
    std::string path;
    int32_t level = 0;
  };
  ExportClientSettings api = ExportClientSettings().timeout(0);
  Export export_;  // "export" in JSON
  Logs logs;
};

// JSON forms. Readers take a missing key as its default and throw the JSON
// library's type error for a key of the wrong type.
void to_json(nlohmann::json& json, const ExportRequest& request);
void from_json(const nlohmann::json& json, ExportRequest& request);
void to_json(nlohmann::json& json, const ExportTaskRef& ref);
void from_json(const nlohmann::json& json, ExportTaskRef& ref);
void to_json(nlohmann::json& json, const RemoveResult& result);
void from_json(const nlohmann::json& json, RemoveResult& result);
void to_json(nlohmann::json& json, const Status& status);
void from_json(const nlohmann::json& json, Status& status);
void to_json(nlohmann::json& json, const ExportServerConfig& config);
void from_json(const nlohmann::json& json, ExportServerConfig& config);

// The export service's client. Build it with
// ExportClient(buildServiceClient(settings)).
class ExportClient : public ServiceHttpClient {
 public:
  explicit ExportClient(ServiceHttpClient client) : ServiceHttpClient(std::move(client)) {}

  // Creates a task; returns its UUID (nil when the answer has no "Result").
  // Logs the parameters at level 4.
  TaskId export_it(const ExportRequest& request);
  // The task's record; an unknown UUID gives the service's unset record,
  // whose times do not read (the date-time library's error).
  Status status(const TaskId& id);
  // Cancels, deletes and forgets the task; waits until the service has.
  void remove_it(const TaskId& id);
  std::vector<Status> list();
  // POSTs the configuration to "/config" and checks the status only.
  void send_config(const ExportServerConfig& config);
};

}  // namespace exporting
