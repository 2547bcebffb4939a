/*
 * Converts export-service records to and from JSON and runs the service's operations over the
 * service HTTP client. Each ExportClient operation builds its parameters and sends one GET, or a
 * POST for the configuration. It then calls ensureOk on the response and unwraps the envelope into
 * a record filled by the matching from_json; a failure at any step leaves as an exception. Readers
 * check values a peer controls before a library sees them: times must have the ISO extended shape,
 * progress is clamped, and state names are matched without case against the one table the writer
 * also uses.
 */
#include "cgi/backends/export_client.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <sstream>
#include <string_view>

#include "common/log.h"
#include "common/process_log.h"

namespace exporting {

namespace {

using nlohmann::json;

struct StateEntry {
  int code;
  const char* name;
};

// One table serves both stateName and stateFromName, so a state added here gets its name and its
// reading together; both lookups scan it linearly.
constexpr StateEntry kStates[] = {
    {kTaskNil, "nil"},   {kTaskInQueue, "in_queue"}, {kTaskWorking, "working"},
    {kTaskDone, "done"}, {kTaskFailed, "failed"},
};

// A missing key gives the empty string; a present key holding a non-string throws the JSON
// library's type error.
std::string textOf(const json& object, const char* key) { return object.value(key, std::string()); }

// An empty or missing text leaves the time unset.
// The percent under "progress", range-checked: a number outside 0..100 (an
// integer or a float of any size) is clamped, a missing key reads as 0, any
// other JSON type throws the JSON library's type error.
int32_t progressOf(const json& object) {
  const auto found = object.find("progress");
  // A JSON null reads as 0, the same as a missing key.
  if (found == object.end() || found->is_null()) return 0;
  // Unsigned is tested first because the JSON library also reports unsigned numbers as integers.
  // Read as int64, 18446744073709551615 would wrap to -1 and clamp to 0 instead of 100.
  if (found->is_number_unsigned()) {
    return static_cast<int32_t>(std::min<uint64_t>(found->get<uint64_t>(), 100));
  }
  if (found->is_number_integer()) {
    // Negative integers end at 0; for example, -9223372036854775808 gives 0.
    return static_cast<int32_t>(std::clamp<int64_t>(found->get<int64_t>(), 0, 100));
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!(value > 0)) return 0;  // also NaN
    // The cap is applied before the cast, which would otherwise be out of int32 range for values
    // such as 1e20. Values under 100 truncate, so 99.7 gives 99.
    return value >= 100 ? 100 : static_cast<int32_t>(value);
  }
  return found->get<int32_t>();  // throws: not a number
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SS, then optionally a point and one to nine fraction
// digits. The date-time library's reader hands each field to its number
// conversion unchecked, and that conversion overflows on some field texts a
// peer can send, so only this shape may reach it.
bool hasIsoExtendedShape(const std::string& text) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00";  // 0: a digit
  constexpr size_t kMaxFractionDigits = 9;
  if (text.size() < kShape.size()) return false;
  // A '0' in the shape needs a digit and any other character must match exactly, so
  // "2024-3-01T10:00:00" fails at index 6, where a digit is expected.
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !isDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  if (text.size() == kShape.size()) return true;
  // Reached only when the text is longer than the shape, so this cannot wrap.
  // "2024-03-01T10:00:00." has zero fraction digits and is refused.
  const size_t fractionDigits = text.size() - kShape.size() - 1;
  return text[kShape.size()] == '.' && fractionDigits >= 1 &&
         fractionDigits <= kMaxFractionDigits &&
         std::all_of(text.begin() + kShape.size() + 1, text.end(), isDigit);
}

Time timeOf(const json& object, const char* key) {
  const std::string text = textOf(object, key);
  // An empty text gives the default ptime, which is not-a-date-time; any other text must pass
  // timeFromText.
  return text.empty() ? Time() : timeFromText(text);
}

json settingsToJson(const ExportClientSettings& settings) {
  return json{{"ip", settings.ip()},
              {"port", settings.port()},
              {"login", settings.login()},
              {"passw", settings.passw()},
              {"timeout", settings.timeout()}};
}

ExportClientSettings settingsFromJson(const json& api) {
  return ExportClientSettings()
      .ip(api.value("ip", std::string("127.0.0.1")))
      .port(api.value("port", 40000))
      .login(textOf(api, "login"))
      .passw(textOf(api, "passw"))
      .timeout(api.value("timeout", int64_t{10}));
}

std::string paramsText(const service_http::Params& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += ", ";
    text += name + " = " + value;
  }
  return text;
}

}  // namespace

std::string stateName(int code) {
  for (const StateEntry& entry : kStates) {
    if (entry.code == code) return entry.name;
  }
  // Unknown codes such as 7 or -1 are written as "nil", so writing a record never fails on its
  // state.
  return "nil";
}

int stateFromName(const std::string& name) {
  // Only ASCII A-Z is lowered, without the locale. Nothing is trimmed, so "done " stays unknown
  // and reads as 0.
  std::string lowered = name;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const StateEntry& entry : kStates) {
    if (lowered == entry.name) return entry.code;
  }
  return kTaskNil;
}

TaskId get_id_from(const std::string& text) {
  // An empty text is the nil UUID rather than an error, so a record without an id still reads.
  if (text.empty()) return TaskId{};
  return boost::uuids::string_generator()(text);
}

std::string idText(const TaskId& id) { return boost::uuids::to_string(id); }

std::string timeText(const Time& time) { return boost::posix_time::to_iso_extended_string(time); }

Time timeFromText(const std::string& text) {
  // Refused with the error the library gives for an unreadable field.
  if (!hasIsoExtendedShape(text)) throw boost::bad_lexical_cast();
  return boost::posix_time::from_iso_extended_string(text);
}

std::string statusToText(const Status& status) {
  std::ostringstream text;
  text << "\n camera: " << status.camera << "\n from: " << status.from << "\n to: " << status.to
       << "\n id: " << idText(status.id) << "\n progress: " << status.progress
       << "\n state: " << stateName(status.state) << "\n relative_path: " << status.relative_path
       << "\n message: " << status.message;
  return text.str();
}

void to_json(json& out, const ExportRequest& request) {
  out = json{{"id", request.id}, {"from", timeText(request.from)}, {"to", timeText(request.to)}};
}

void from_json(const json& in, ExportRequest& request) {
  request.id = textOf(in, "id");
  request.from = timeOf(in, "from");
  request.to = timeOf(in, "to");
}

void to_json(json& out, const ExportTaskRef& ref) { out = json{{"id", idText(ref.id)}}; }

void from_json(const json& in, ExportTaskRef& ref) { ref.id = get_id_from(textOf(in, "id")); }

void to_json(json& out, const RemoveResult& result) { out = json{{"status", result.status}}; }

void from_json(const json& in, RemoveResult& result) { result.status = textOf(in, "status"); }

void to_json(json& out, const Status& status) {
  out = json{{"id", idText(status.id)},
             {"camera", status.camera},
             {"from", timeText(status.from)},
             {"to", timeText(status.to)},
             {"progress", status.progress},
             {"state", stateName(status.state)},
             {"relative_path", status.relative_path},
             {"message", status.message}};
}

void from_json(const json& in, Status& status) {
  // Filling a local and moving it in at the end means a throw from any field leaves the caller's
  // status as it was.
  Status read;
  read.id = get_id_from(textOf(in, "id"));
  read.camera = textOf(in, "camera");
  read.from = timeOf(in, "from");
  read.to = timeOf(in, "to");
  read.progress = progressOf(in);
  read.state = stateFromName(textOf(in, "state"));
  read.relative_path = textOf(in, "relative_path");
  read.message = textOf(in, "message");
  status = std::move(read);
}

void to_json(json& out, const ExportServerConfig& config) {
  out = json{{"api", settingsToJson(config.api)},
             {"export", {{"timeout", config.export_.timeout}, {"path", config.export_.path}}},
             {"logs", {{"path", config.logs.path}, {"level", config.logs.level}}}};
}

void from_json(const json& in, ExportServerConfig& config) {
  ExportServerConfig read;
  // Each section is optional. A missing section keeps the struct defaults (empty ip, port 0,
  // timeout 0), while a present but empty api object gets settingsFromJson's defaults.
  if (const auto api = in.find("api"); api != in.end()) read.api = settingsFromJson(*api);
  if (const auto section = in.find("export"); section != in.end()) {
    read.export_.timeout = section->value("timeout", int64_t{10});
    read.export_.path = textOf(*section, "path");
  }
  if (const auto section = in.find("logs"); section != in.end()) {
    read.logs.path = textOf(*section, "path");
    read.logs.level = section->value("level", 0);
  }
  config = std::move(read);
}

TaskId ExportClient::export_it(const ExportRequest& request) {
  const service_http::Params params{
      {"id", request.id}, {"from", timeText(request.from)}, {"to", timeText(request.to)}};
  // The parameter line is built only when a process logger exists, as "name = value" pairs joined
  // by commas in the order the parameters iterate.
  if (processLogger()) logStream(vr_util::Log::Debug, "Get params: ", paramsText(params));
  const ServiceHttpResponse response = get("/api/v1/export/create", params);
  // The status is checked before the body is read, so a non-success status is reported by ensureOk
  // rather than as a JSON error from the body.
  response.ensureOk();
  // The ExportTaskRef fallback holds the nil id, and that id is returned when the envelope carries
  // no Result.
  return unwrapAnswer(response.body, ExportTaskRef{}).id;
}

Status ExportClient::status(const TaskId& id) {
  const ServiceHttpResponse response = get("/api/v1/export", {{"id", idText(id)}});
  response.ensureOk();
  return unwrapAnswer(response.body, Status{});
}

void ExportClient::remove_it(const TaskId& id) {
  const ServiceHttpResponse response = get("/api/v1/export/remove", {{"id", idText(id)}});
  response.ensureOk();
  // The answer is still unwrapped although the status text is discarded, so an error envelope or a
  // Result of the wrong type still throws.
  unwrapAnswer(response.body, RemoveResult{});
}

std::vector<Status> ExportClient::list() {
  const ServiceHttpResponse response = get("/api/v1/exports");
  response.ensureOk();
  return unwrapAnswer(response.body, std::vector<Status>{});
}

void ExportClient::send_config(const ExportServerConfig& config) {
  const json document = config;
  // Sent with a two-space indent. Only the HTTP status is checked, and the answer's body is never
  // read.
  postJson("/config", document.dump(2)).ensureOk();
}

}  // namespace exporting
