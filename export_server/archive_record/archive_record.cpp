#include "export_server/archive_record/archive_record.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>
#include <ostream>

namespace {

// ISO extended local time; a text without "T" is a date at midnight.
boost::posix_time::ptime parse_time(const std::string& text) {
  if (text.find('T') == std::string::npos) {
    return boost::posix_time::ptime(boost::gregorian::from_string(text));
  }
  return boost::posix_time::from_iso_extended_string(text);
}

// A non-empty text replaces the time; an empty or missing one keeps it.
void read_time(const nlohmann::json& json, const char* key, boost::posix_time::ptime& time) {
  const std::string text = json.value(key, std::string());
  if (!text.empty()) time = parse_time(text);
}

}  // namespace

namespace api {
namespace v1 {

void from_json(const nlohmann::json& json, Range& range) {
  read_time(json, "begin", range.begin);
  read_time(json, "end", range.end);
  range.file = json.value("file", std::string());
}

}  // namespace v1
}  // namespace api

void from_json(const nlohmann::json& json, zelk_single_archive_entry_info& info) {
  info.ip = json.value("ip", std::string());
  info.port = json.value("port", int32_t{0});
  info.ranges = json.value("ranges", std::vector<api::v1::Range>());
  read_time(json, "from", info.from);
  read_time(json, "to", info.to);
  info.limit = json.value("limit", int32_t{0});
  info.truncated = json.value("truncated", false);
}

std::ostream& operator<<(std::ostream& out, const zelk_single_archive_entry_info& info) {
  out << info.ip << ":" << info.port << " [\n";
  if (info.ranges.empty()) out << "empty";
  for (size_t i = 0; i < info.ranges.size(); ++i) {
    const api::v1::Range& range = info.ranges[i];
    if (i > 0) out << "\n";
    out << "    [ " << range.begin << ", " << range.end << " ]: " << range.file << "!";
  }
  return out << "\n]";
}
