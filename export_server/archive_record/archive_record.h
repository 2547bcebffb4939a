// The archive description: where the recordings of one camera for one span
// lie (the media server's address and port, and in time order the recorded
// files with the span each covers). WebCgiGate writes it as JSON (its keys:
// docs/export_service.md); the export service and the playback libraries
// read it into this record.
//
// The record is a plain value and checks nothing: ranges out of order or
// overlapping, or an empty address, are kept as they come.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace api {
namespace v1 {

// One recorded file and the span it covers (local wall-clock times).
struct Range {
  boost::posix_time::ptime begin;  // not-a-date-time by default
  boost::posix_time::ptime end;
  std::string file;  // the path as the media server knows it
};

// Reads "begin", "end" (local times read by read_local_time, time_text.h;
// empty or missing keeps the field) and "file" (default ""). Throws
// nlohmann::json's type errors (a value that is not an object: "cannot use
// value() with ...") and read_local_time's errors for a bad time text.
void from_json(const nlohmann::json& json, Range& range);

}  // namespace v1
}  // namespace api

struct zelk_single_archive_entry_info {
  std::string ip;  // the media server's IPv4 address
  int32_t port = 0;
  std::vector<api::v1::Range> ranges;
  boost::posix_time::ptime from;  // the requested span, when known
  boost::posix_time::ptime to;
  int32_t limit = 0;
  bool truncated = false;
};

// Reads, in this order: "ip" (default ""), "port" (0), "ranges" (empty;
// replaces the list), "from" and "to" (only a non-empty text is read; else
// the field is kept), "limit" (0), "truncated" (false). A key of the wrong
// JSON type (null included) raises nlohmann::json's type error; a "port" or
// "limit" outside int32 std::out_of_range ("\"port\" is out of range"; a
// fraction is cut); a bad time text read_local_time's error (time_text.h).
// Times without "T" are midnight.
void from_json(const nlohmann::json& json, zelk_single_archive_entry_info& info);

// The log form: "ip:port [\n" then each range as
// "    [ begin, end ]: file!" separated by "\n" ("empty" when none), then
// "\n]".
std::ostream& operator<<(std::ostream& out, const zelk_single_archive_entry_info& info);
