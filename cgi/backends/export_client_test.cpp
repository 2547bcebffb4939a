/*
 * Tests ExportClient against the export-service simulator, and tests the record conversions on
 * their own. Client tests configure the fixture's static simulator, either with fixed next task
 * ids or with one canned answer body for every API request. They then build a new client aimed at
 * it, call operations and check the returned records, the recorded requests or the exception
 * texts. The ExportRecordsTest cases need no service; they drive the state, UUID, time and JSON
 * conversions through tables of inputs and expected texts.
 */
#include "cgi/backends/export_client.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/export_service_test.h"
#include "common/log.h"
#include "common/process_log.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
namespace pt = boost::posix_time;

// A fixed task UUID that the simulator hands out as the next id, so the created id and the result
// file name can be checked exactly.
constexpr const char kTaskId[] = "0123abcd-0000-4000-8000-00000000beef";

// Parses test times with the library's reader directly, so test inputs do not depend on the shape
// check under test.
pt::ptime at(const char* text) { return pt::from_iso_extended_string(text); }

class ExportClientTest : public ExportServiceTest {
 protected:
  // A new client on each call, aimed at the simulator's host and port, with every other setting at
  // its default.
  static exporting::ExportClient client() {
    return exporting::ExportClient(exporting::buildServiceClient(
        exporting::ExportClientSettings().ip(simulator_->host()).port(simulator_->port())));
  }
  // Every API request is answered with this body, status 200.
  static void answerWith(const std::string& body) {
    ASSERT_TRUE(simulator_->configure({{"answer", {{"status", 200}, {"body", body}}}}));
  }
};

TEST_F(ExportClientTest, ExportItSendsEncodedReadingsAndLogs) {
  test_support::TempDir folder;
  const std::string logPath = folder.file("client.log");
  // A Debug-level logger makes export_it write its parameter line. The logger is cleared right
  // after the call so that later operations write nothing.
  setProcessLogger(new vr_util::Log(platform::utf8ToWide(logPath), vr_util::Log::Debug));
  ASSERT_TRUE(simulator_->configure({{"next_ids", {kTaskId}}}));

  const exporting::TaskId id =
      client().export_it({"12", at("2024-03-01T10:00:00"), at("2024-03-01T10:05:00")});
  setProcessLogger(nullptr);

  EXPECT_EQ(exporting::idText(id), kTaskId);
  const json requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/export/create");
  // The query lists the parameters sorted by name and percent-encodes the colons as %3A, while the
  // log line shows the raw values.
  EXPECT_EQ(requests[0]["query"], "from=2024-03-01T10%3A00%3A00&id=12&to=2024-03-01T10%3A05%3A00");
  EXPECT_NE(test_support::readTextFile(logPath).find(
                "Get params: from = 2024-03-01T10:00:00, id = 12, to = 2024-03-01T10:05:00"),
            std::string::npos);
}

TEST_F(ExportClientTest, CreatedTaskIsQueriedListedAndRemoved) {
  ASSERT_TRUE(simulator_->configure({{"next_ids", {kTaskId}}}));
  exporting::ExportClient service = client();
  const exporting::TaskId id =
      service.export_it({"7", at("2024-03-01T10:00:00.250000"), at("2024-03-01T10:05:00")});

  const exporting::Status status = service.status(id);
  EXPECT_EQ(status.id, id);
  EXPECT_EQ(status.camera, "7");
  EXPECT_EQ(status.from, at("2024-03-01T10:00:00.250000"));
  EXPECT_EQ(status.state, exporting::kTaskInQueue);
  // The simulator names the result file after the task id.
  EXPECT_EQ(status.relative_path, std::string(kTaskId) + ".mp4");
  ASSERT_EQ(service.list().size(), 1u);

  service.remove_it(id);
  EXPECT_TRUE(service.list().empty());
  // Forgotten: the service answers the unset record, whose times do not read.
  EXPECT_THROW(service.status(id), std::exception);
}

TEST_F(ExportClientTest, ServiceRefusalsBecomeClientExceptions) {
  struct Case {
    std::function<void(exporting::ExportClient&)> call;
    std::string message;
  };
  // In the first case the service refuses an empty camera id. In the second, the unset start is
  // sent as not-a-date-time and the service refuses it with the message shown. Both come back as
  // error envelopes and must surface as ClientException with state "error" and the service's text.
  const std::vector<Case> cases = {
      {[](auto& c) {
         c.export_it({"", at("2024-03-01T10:00:00"), at("2024-03-01T10:05:00")});
       },
       "bad request arguments"},
      {[](auto& c) {
         c.export_it({"1", pt::ptime(), at("2024-03-01T10:05:00")});
       },
       "bad lexical cast: source type value could not be interpreted as target"},
  };
  for (const Case& c : cases) {
    exporting::ExportClient service = client();
    try {
      c.call(service);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const exporting::ClientException& error) {
      EXPECT_EQ(error.state, "error");
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST_F(ExportClientTest, AnswersAreReadIntoTheOperationsRecords) {
  struct Case {
    std::string body;
    std::function<std::string(exporting::ExportClient&)> call;  // a text of what came back
    std::string expected;  // that text, or the start of the exception's what()
  };
  const exporting::TaskId id = exporting::get_id_from(kTaskId);
  auto created = [](auto& c) {
    return exporting::idText(
        c.export_it({"1", at("2024-03-01T10:00:00"), at("2024-03-01T10:05:00")}));
  };
  // With no Result at all, the Status fallback is returned without going through from_json, so its
  // unset times are never read and the state is 0.
  auto state = [id](auto& c) { return std::to_string(c.status(id).state); };
  auto progress = [id](auto& c) { return std::to_string(c.status(id).progress); };
  auto removed = [id](auto& c) {
    c.remove_it(id);
    return std::string("removed");
  };
  // Rows in order: an empty Result gives the nil id, and an upper-case UUID without hyphens reads.
  // A non-object Result is a JSON type error. State names match in any case, and unknown names
  // read as nil. An empty "from" stays unset, while not-a-date-time or a malformed field is
  // refused before the date-time library sees it. A string progress is a type error, and numbers
  // are clamped: 99.7 to 99, 4294967396 to 100. remove_it needs no status but still refuses a bad
  // Result or an error envelope.
  const std::vector<Case> cases = {
      {R"({"State":"OK","Result":{}})", created, "00000000-0000-0000-0000-000000000000"},
      {R"({"State":"OK","Result":{"id":"0123ABCD00004000800000000000BEEF"}})", created, kTaskId},
      {R"({"State":"OK","Result":"x"})", created, "[json.exception.type_error.306]"},
      {R"({"State":"OK","Result":{"state":"DONE"}})", state, "3"},
      {R"({"State":"OK","Result":{"state":"finished"}})", state, "0"},
      {R"({"State":"OK","Result":{"state":"In_Queue","from":""}})", state, "1"},
      {R"({"State":"OK"})", state, "0"},
      {R"({"State":"OK","Result":{"from":"not-a-date-time"}})", state, "bad lexical cast"},
      // A field the date-time library's number conversion would overflow on.
      {R"({"State":"OK","Result":{"id":"0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","came2a":"5",)"
       R"("from":"2024-03-!50000","progresth":"x.mp4","message":""}})",
       state, "bad lexical cast: source type value could not be interpreted as target"},
      {R"({"State":"OK","Result":{"progress":"50"}})", state, "[json.exception.type_error.302]"},
      // A service's progress is range-checked: clamped to 0..100.
      {R"({"State":"OK","Result":{"progress":40}})", progress, "40"},
      {R"({"State":"OK","Result":{"progress":1e20}})", progress, "100"},
      {R"({"State":"OK","Result":{"progress":-1e300}})", progress, "0"},
      {R"({"State":"OK","Result":{"progress":99.7}})", progress, "99"},
      {R"({"State":"OK","Result":{"progress":18446744073709551615}})", progress, "100"},
      {R"({"State":"OK","Result":{"progress":-9223372036854775808}})", progress, "0"},
      {R"({"State":"OK","Result":{"progress":4294967396}})", progress, "100"},
      {R"({"State":"OK","Result":{"status":"x"}})", removed, "removed"},
      {R"({"State":"OK"})", removed, "removed"},
      {R"({"State":"OK","Result":"x"})", removed, "[json.exception.type_error.306]"},
      {R"({"State":"error","ErrorMessage":"no id"})", removed, "no id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is configured before the client is built, and every request of this case receives
    // it.
    answerWith(c.body);
    exporting::ExportClient service = client();
    std::string got;
    try {
      got = c.call(service);
    } catch (const std::exception& error) {
      // Only the first expected.size() characters are kept, so a case names just the stable start
      // of a long library message, such as a JSON error's id.
      got = std::string(error.what()).substr(0, c.expected.size());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ExportClientTest, SendConfigMeetsNoConfigRoute) {
  try {
    // The simulator has no /config route, so the POST comes back 404 and ensureOk throws
    // HttpException carrying the code and the reason phrase.
    client().send_config(exporting::ExportServerConfig());
    FAIL() << "accepted";
  } catch (const exporting::HttpException& error) {
    EXPECT_EQ(error.code, 404);
    EXPECT_STREQ(error.what(), "Not Found");
  }
}

TEST(ExportRecordsTest, StateNamesAndCodes) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "nil"},    {1, "in_queue"}, {2, "working"}, {3, "done"},
      {4, "failed"}, {7, "nil"},      {-1, "nil"}};
  // Codes outside the table, 7 and -1, fall back to "nil".
  for (const auto& [code, name] : names) EXPECT_EQ(exporting::stateName(code), name) << code;
  const std::vector<std::pair<std::string, int>> codes = {
      {"In_Queue", 1}, {"WORKING", 2}, {"done", 3},     {"Failed", 4},
      {"nil", 0},      {"", 0},        {"finished", 0}, {"done ", 0}};
  // Matching ignores case but not spaces: "done ", "finished" and the empty name all give 0.
  for (const auto& [name, code] : codes) EXPECT_EQ(exporting::stateFromName(name), code) << name;
}

TEST(ExportRecordsTest, TaskIdentifiersReadInTheLibrarysForms) {
  // The library's reader accepts either case and optional braces. The text without hyphens has one
  // hex digit too many and is refused, as is "abc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "00000000-0000-0000-0000-000000000000"},
      {kTaskId, kTaskId},
      {"0123ABCD-0000-4000-8000-00000000BEEF", kTaskId},
      {"{0123abcd-0000-4000-8000-00000000beef}", kTaskId},
      {"0123abcd000040008000000000000beef", "invalid uuid string"},
      {"abc", "invalid uuid string"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got;
    try {
      got = exporting::idText(exporting::get_id_from(text));
    } catch (const std::runtime_error& error) {
      got = error.what();
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(ExportRecordsTest, TimesReadOnlyInTheIsoExtendedShape) {
  const std::string unreadable =
      "bad lexical cast: source type value could not be interpreted as target";
  // Only the 19-character shape, optionally with a fraction of one to nine digits, gets through.
  // Nine fraction digits are read but printed back at microsecond precision. Month 13 has the
  // right shape, so it reaches the library, whose range error is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00"},
      {"2024-03-01T10:00:00.25", "2024-03-01T10:00:00.250000"},
      {"2024-03-01T10:00:00.123456789", "2024-03-01T10:00:00.123456"},
      {"2024-03-!50000", unreadable},
      {"2024-03-01T10:00:!50000", unreadable},
      {"2024-3-01T10:00:00", unreadable},
      {"2024-Mar-01T10:00:00", unreadable},
      {"2024-03-01 10:00:00", unreadable},
      {"2024-03-01", unreadable},
      {"2024-03-01T10:00:00.", unreadable},
      {"2024-03-01T10:00:00.1234567890", unreadable},
      {"2024-03-01T10:00:00Z", unreadable},
      {"+024-03-01T10:00:00", unreadable},
      {"not-a-date-time", unreadable},
      // The right shape with a field out of range: the library's own check.
      {"2024-13-01T10:00:00", "Month number is out of range 1..12"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got;
    try {
      got = exporting::timeText(exporting::timeFromText(text));
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(ExportRecordsTest, StatusTextForDebugging) {
  exporting::Status status;
  status.camera = "12";
  status.from = at("2024-03-01T10:00:00");
  status.progress = 40;
  status.state = exporting::kTaskWorking;
  status.relative_path = "x.mp4";
  // The debug text prints times in the library's simple form, 2024-Mar-01 10:00:00, not the ISO
  // form used in JSON. Unset fields show as not-a-date-time and as the nil UUID.
  EXPECT_EQ(exporting::statusToText(status),
            "\n camera: 12\n from: 2024-Mar-01 10:00:00\n to: not-a-date-time"
            "\n id: 00000000-0000-0000-0000-000000000000\n progress: 40\n state: working"
            "\n relative_path: x.mp4\n message: ");
}

TEST(ExportRecordsTest, ConfigurationReadsMissingKeysAsDefaults) {
  struct Case {
    json in;
    std::string ip;
    int port;
    int64_t apiTimeout;
    int64_t exportTimeout;
    int level;
  };
  const std::vector<Case> cases = {
      {json::object(), "", 0, 0, 0, 0},
      {{{"api", json::object()}, {"export", json::object()}, {"logs", json::object()}},
       "127.0.0.1",
       40000,
       10,
       10,
       0},
      {{{"api", {{"ip", "10.0.0.5"}, {"port", 30300}, {"timeout", 3}}},
        {"export", {{"timeout", 20}}},
        {"logs", {{"level", 4}}}},
       "10.0.0.5",
       30300,
       3,
       20,
       4},
  };
  for (const Case& c : cases) {
    const auto config = c.in.get<exporting::ExportServerConfig>();
    EXPECT_EQ(config.api.ip(), c.ip) << c.in;
    EXPECT_EQ(config.api.port(), c.port) << c.in;
    EXPECT_EQ(config.api.timeout(), c.apiTimeout) << c.in;
    EXPECT_EQ(config.export_.timeout, c.exportTimeout) << c.in;
    EXPECT_EQ(config.logs.level, c.level) << c.in;
  }
}

TEST(ExportRecordsTest, WrittenRecordsReadBack) {
  exporting::ExportServerConfig config;
  config.api.ip("h").port(1).login("l").passw("p").timeout(2);
  config.export_ = {3, "/e"};
  config.logs = {"/l", 4};
  const json written = config;
  for (const char* section : {"api", "export", "logs"}) EXPECT_TRUE(written.contains(section));
  // All five api settings are written, the password included.
  EXPECT_EQ(written["api"].size(), 5u);
  const auto read = written.get<exporting::ExportServerConfig>();
  EXPECT_EQ(read.api.ip() + read.api.login() + read.api.passw(), "hlp");
  EXPECT_EQ(read.export_.path + read.logs.path, "/e/l");

  exporting::Status status;
  status.id = exporting::get_id_from(kTaskId);
  status.from = at("2024-03-01T10:00:00.5");
  status.state = exporting::kTaskFailed;
  status.message = "no records";
  const json statusJson = status;
  EXPECT_EQ(statusJson["from"], "2024-03-01T10:00:00.500000");
  // An unset time is written as not-a-date-time, which timeFromText refuses, so a Status with an
  // unset time cannot be read back.
  EXPECT_EQ(statusJson["to"], "not-a-date-time");
  EXPECT_EQ(statusJson["state"], "failed");
  EXPECT_THROW(statusJson.get<exporting::Status>(), std::exception);  // "to" does not read

  const exporting::ExportRequest request{"5", at("2024-03-01T10:00:00"), {}};
  const json requestJson = request;
  // An empty "to" is the text that reads back as an unset time.
  const auto readRequest = json{
      {"id", "5"},
      {"from", "2024-03-01T10:00:00"},
      {"to", ""}}.get<exporting::ExportRequest>();
  EXPECT_EQ(requestJson["from"], "2024-03-01T10:00:00");
  EXPECT_EQ(readRequest.from, request.from);
  EXPECT_TRUE(readRequest.to.is_not_a_date_time());
}

}  // namespace
