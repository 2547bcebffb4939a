/*
 * Checks read_local_time against time_from_string for the three accepted forms, the ends of the
 * date library's year range, and the cutting of the fraction to microseconds. It also checks the
 * exact exception text for each refused shape and each field out of range.
 */
#include "export_server/archive_record/time_text.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

namespace {

using api::v1::read_local_time;
using boost::posix_time::time_from_string;

TEST(TimeText, ReadsTheThreeForms) {
  const struct {
    const char* text;
    const char* expected;  // as time_from_string reads it
  } cases[] = {
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01T10:00:00", "2024-05-01 10:00:00"},
      {"2024-02-29T23:59:59", "2024-02-29 23:59:59"},
      {"1400-01-01T00:00:00", "1400-01-01 00:00:00"},
      {"9999-12-31T23:59:59", "9999-12-31 23:59:59"},
      {"2024-05-01T10:00:00.25", "2024-05-01 10:00:00.250000"},
      {"2024-05-01T10:00:00.000001", "2024-05-01 10:00:00.000001"},
      {"2024-05-01T10:00:00.123456789", "2024-05-01 10:00:00.123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_local_time(c.text), time_from_string(c.expected));
  }
}

// Each case must raise invalid_argument for a bad shape or out_of_range for a field's range, the
// date library's errors included. Any other exception type ends the test with an error.
TEST(TimeText, RefusesOtherShapesAndRanges) {
  const char* const kShape = "time is not YYYY-MM-DD[THH:MM:SS[.fraction]]";
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"empty", "", kShape},
      {"year overflowing a lexical cast", "8040485-05-01T10:00:00", kShape},
      {"short year", "24-05-01T10:00:00", kShape},
      {"one-digit month", "2024-5-01T10:00:00", kShape},
      {"sign in a field", "2024-05-01T-1:00:00", kShape},
      {"blank for T", "2024-05-01 10:00:00", kShape},
      {"no seconds", "2024-05-01T10:00", kShape},
      {"trailing text", "2024-05-01T10:00:00Z", kShape},
      {"empty fraction", "2024-05-01T10:00:00.", kShape},
      {"ten fraction digits", "2024-05-01T10:00:00.1234567890", kShape},
      {"letter in the fraction", "2024-05-01T10:00:00.12a", kShape},
      {"letter in the cut digits", "2024-05-01T10:00:00.1234567a", kShape},
      {"word", "yesterday", kShape},
      {"year before 1400", "0000-05-01T10:00:00", "Year is out of valid range: 1400..9999"},
      {"month 13", "2024-13-01T00:00:00", "Month number is out of range 1..12"},
      {"month 0", "2024-00-01T00:00:00", "Month number is out of range 1..12"},
      {"day 0", "2024-05-00", "Day of month value is out of range 1..31"},
      {"30 February", "2024-02-30T00:00:00", "Day of month is not valid for year"},
      {"hour 24", "2024-05-01T24:00:00", "Hour is out of range 0..23"},
      {"minute 60", "2024-05-01T10:60:00", "Minute is out of range 0..59"},
      {"second 60", "2024-05-01T10:00:60", "Second is out of range 0..59"},
  };
  // Day 0 fails the day's own range check. 30 February passes that check and fails against the
  // length of February 2024.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_local_time(c.text);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
