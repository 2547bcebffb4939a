// The one reader of local time texts that come from outside: the export
// API's "from" and "to", and the times of an archive description.
//
// Accepted forms (ISO 8601 extended, no time zone):
//   YYYY-MM-DD                      midnight of that day
//   YYYY-MM-DDTHH:MM:SS             hour 0-23, minute and second 0-59
//   YYYY-MM-DDTHH:MM:SS.f...        1 to 9 fraction digits, cut to
//                                   microseconds
// The shape and every field's range are checked before anything is
// converted, so no text can overflow a conversion. Failures throw:
//   std::invalid_argument "time is not YYYY-MM-DD[THH:MM:SS[.fraction]]"
//     for any other shape;
//   std::out_of_range "Hour is out of range 0..23", "Minute is out of range
//     0..59", "Second is out of range 0..59";
//   the date library's own range errors for the date ("Year is out of valid
//     range: 1400..9999", "Month number is out of range 1..12", "Day of month
//     is not valid for year", ...), which derive from std::out_of_range.
// Thread-safe; keeps no state.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string_view>

namespace api {
namespace v1 {

boost::posix_time::ptime read_local_time(std::string_view text);

}  // namespace v1
}  // namespace api
