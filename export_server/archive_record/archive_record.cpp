#include "export_server/archive_record/archive_record.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

#include "export_server/archive_record/time_text.h"

namespace {

// A non-empty text replaces the time; an empty or missing one keeps it.
void read_time(const nlohmann::json& json, const char* key, boost::posix_time::ptime& time) {
  const std::string text = json.value(key, std::string());
  if (!text.empty()) time = api::v1::read_local_time(text);
}

// The number under the key, 0 when missing. The JSON library would convert
// a number outside int32 (1e10) without a check, which is undefined for a
// floating-point one; such a number is refused, a fraction is cut.
int32_t read_int32(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end()) return 0;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  bool fits = true;
  if (found->is_number_float()) {
    const double value = found->get<double>();
    fits = value > static_cast<double>(kMin) - 1 && value < static_cast<double>(kMax) + 1;
  } else if (found->is_number_unsigned()) {
    fits = found->get<uint64_t>() <= static_cast<uint64_t>(kMax);
  } else if (found->is_number_integer()) {
    const int64_t value = found->get<int64_t>();
    fits = value >= kMin && value <= kMax;
  }
  if (!fits) throw std::out_of_range(std::string("\"") + key + "\" is out of range");
  // A value that is no number raises the JSON library's type error.
  return found->get<int32_t>();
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
  info.port = read_int32(json, "port");
  info.ranges = json.value("ranges", std::vector<api::v1::Range>());
  read_time(json, "from", info.from);
  read_time(json, "to", info.to);
  info.limit = read_int32(json, "limit");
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
