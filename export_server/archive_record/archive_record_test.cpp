/*
 * Reads archive descriptions from JSON text with nlohmann's get, which calls archive_record.cpp's
 * from_json. It checks every field and the log form written by operator<<. It also checks the
 * errors raised for wrong JSON types, bad time texts and numbers outside int32, and which fields a
 * second from_json into the same record keeps.
 */
#include "export_server/archive_record/archive_record.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Parse errors and from_json errors both come out of this one call, so the tests catch them the
// same way.
zelk_single_archive_entry_info read(const std::string& text) {
  return nlohmann::json::parse(text).get<zelk_single_archive_entry_info>();
}

std::string text_of(const zelk_single_archive_entry_info& info) {
  std::ostringstream out;
  out << info;
  return out.str();
}

TEST(ArchiveRecord, AnEmptyObjectGivesEveryDefault) {
  const auto info = read("{}");
  EXPECT_EQ(info.ip, "");
  EXPECT_EQ(info.port, 0);
  EXPECT_TRUE(info.ranges.empty());
  EXPECT_TRUE(info.from.is_not_a_date_time());
  EXPECT_TRUE(info.to.is_not_a_date_time());
  EXPECT_EQ(info.limit, 0);
  EXPECT_FALSE(info.truncated);
  // With no ranges the log form prints "empty", and the empty ip leaves the text starting with the
  // colon.
  EXPECT_EQ(text_of(info), ":0 [\nempty\n]");
}

TEST(ArchiveRecord, ReadsAWholeDescription) {
  // The second range has only "file", so its times stay not-a-date-time. "to" has no time part, so
  // it reads as midnight.
  const auto info = read(R"({"ip":"10.0.0.7","port":8765,"truncated":true,"limit":2,
      "from":"2024-05-01T10:00:00.250","to":"2024-05-02",
      "ranges":[{"begin":"2024-05-01T09:59:00","end":"2024-05-01T10:01:00","file":"D:\\a\\1.avi"},
                {"file":"2.avi"}]})");
  EXPECT_EQ(info.ip, "10.0.0.7");
  EXPECT_EQ(info.port, 8765);
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(info.limit, 2);
  EXPECT_EQ(info.from, time_from_string("2024-05-01 10:00:00.250"));
  EXPECT_EQ(info.to, time_from_string("2024-05-02 00:00:00"));
  ASSERT_EQ(info.ranges.size(), 2u);
  EXPECT_EQ(info.ranges[0].begin, time_from_string("2024-05-01 09:59:00"));
  EXPECT_EQ(info.ranges[0].file, "D:\\a\\1.avi");
  EXPECT_TRUE(info.ranges[1].begin.is_not_a_date_time());
  EXPECT_TRUE(info.ranges[1].end.is_not_a_date_time());
  // ptime's stream form writes the month as a short name and an unset time as "not-a-date-time".
  EXPECT_EQ(text_of(info),
            "10.0.0.7:8765 [\n"
            "    [ 2024-May-01 09:59:00, 2024-May-01 10:01:00 ]: D:\\a\\1.avi!\n"
            "    [ not-a-date-time, not-a-date-time ]: 2.avi!\n]");
}

// Messages are matched as substrings, because nlohmann's exceptions put their own prefix before
// the text.
TEST(ArchiveRecord, WrongTypesAndBadTimesThrow) {
  const struct {
    const char* json;
    const char* message;  // beginning of the error's text; empty: any error
  } cases[] = {
      {R"({"port":"8765"})", "type must be number, but is string"},
      {R"({"ip":5})", "type must be string, but is number"},
      {R"({"ip":null})", "type must be string, but is null"},
      {R"({"truncated":1})", "type must be boolean, but is number"},
      {R"({"ranges":{}})", "type must be array, but is object"},
      {R"({"ranges":[5]})", "cannot use value() with number"},
      {R"([1])", "cannot use value() with array"},
      {R"({"from":"2024-13-01T00:00:00"})", "Month number is out of range 1..12"},
      {R"({"ranges":[{"begin":"yesterday"}]})", "time is not YYYY-MM-DD"},
      // Numbers and years that overflowed a conversion inside the libraries.
      {R"({"port":1e10})", "\"port\" is out of range"},
      {R"({"port":-2147483649})", "\"port\" is out of range"},
      {R"({"port":4294967296})", "\"port\" is out of range"},
      {R"({"limit":-1e10})", "\"limit\" is out of range"},
      {R"({"to":"8040485-05-01T10:00:00"})", "time is not YYYY-MM-DD"},
      {R"({"ranges":[{"end":"8040485-05-01"}]})", "time is not YYYY-MM-DD"},
  };
  // For the numbers: 1e10 and -1e10 are refused by read_int32's floating-point branch, -2147483649
  // by its signed branch, and 4294967296 by its unsigned branch. For the year "8040485", the shape
  // check reads "8040", then finds '4' where the '-' belongs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      read(c.json);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Both ends of int32 are kept. 8765.9 is a floating-point number in range, so get<int32_t> cuts it
// to 8765.
TEST(ArchiveRecord, NumbersAtTheEdgesOfInt32) {
  EXPECT_EQ(read(R"({"port":2147483647,"limit":-2147483648})").port, 2147483647);
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
  // int.
  EXPECT_EQ(read(R"({"port":2147483647,"limit":-2147483648})").limit, -2147483647 - 1);
  EXPECT_EQ(read(R"({"port":8765.9})").port, 8765);
}

// A second read resets ip, limit and ranges from their defaults when the keys are missing. from
// and to are kept, because read_time changes a time only for a non-empty text: here the empty
// "from" and the missing "to" both keep their first values.
TEST(ArchiveRecord, ASecondReadKeepsTimesItDoesNotName) {
  zelk_single_archive_entry_info info = read(
      R"({"ip":"a","from":"2024-05-01T10:00:00","to":"2024-05-01T11:00:00","limit":3,
          "ranges":[{"file":"1.avi"}]})");
  from_json(nlohmann::json::parse(R"({"ip":"b","from":""})"), info);
  EXPECT_EQ(info.ip, "b");
  EXPECT_EQ(info.limit, 0);
  EXPECT_TRUE(info.ranges.empty());
  EXPECT_EQ(info.from, time_from_string("2024-05-01 10:00:00"));
  EXPECT_EQ(info.to, time_from_string("2024-05-01 11:00:00"));
}

}  // namespace
