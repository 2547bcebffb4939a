/*
 * Checks ArchiveExport against the export-service simulator that ExportServiceTest provides, with
 * the connection settings written into a registry store of the test run's own. Each case resets
 * the request report (and, where it matters, the simulator), sets the process time zone and calls
 * one operation. It then compares the compact JSON answer, the report's entries of kind
 * kReportArchiveTaskError and the requests the simulator recorded. A last test checks the block
 * BuildInfo::print writes to the process log.
 */
#include "cgi/backends/archive_export.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cgi/backends/archive_export_build_info.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/export_service_test.h"
#include "tests/support/qt_message_capture.h"
#include "cgi/connection_settings.h"
#include "tests/support/qt_test_printers.h"
#include "cgi/request_report.h"
#include "common/log.h"
#include "common/process_log.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;

// A well-formed lower-case UUID; the simulator hands it out as the new task's id and stores
// records under it, and the removeTask test expects exactly this form to be sent.
constexpr const char kTaskId[] = "0123abcd-0000-4000-8000-00000000beef";
// The id createTask answers when it refuses the span without calling the service.
constexpr const char kNilId[] = "00000000-0000-0000-0000-000000000000";
// Central Europe: +01:00 in winter, +02:00 from the last Sunday of March to
// the last Sunday of October.
constexpr const char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// A fixed +03:00 zone without daylight saving, so local and UTC readings differ by exactly three
// hours all year.
constexpr const char kMoscow[] = "MSK-3";

// The operations read the process's registry store, so the whole program
// gets a store of its own before anything opens it.
class RegistryEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; the third setenv argument overwrites any root already in the
  // environment, so the tests always use the fresh folder.
  void SetUp() override {
    folder_ = std::make_unique<test_support::TempDir>();
    ::setenv("VELMO_REGISTRY_ROOT", folder_->path().c_str(), 1);
  }
  // Deletes the folder; the variable keeps naming it, which no longer matters once all tests have
  // run.
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<test_support::TempDir> folder_;
};

// Registered during static initialisation so the environment exists before RUN_ALL_TESTS; gtest
// owns and deletes it.
[[maybe_unused]] ::testing::Environment* const registryEnvironment =
    ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

// The process's zone for the object's lifetime.
class ScopedTimeZone {
 public:
  // Copies the previous TZ value into a std::string because the pointer getenv returns may be
  // overwritten by the later change of TZ.
  explicit ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    hadPrevious_ = previous != nullptr;
    if (hadPrevious_) previous_ = previous;
    test_support::useTimeZone(zone);
  }
  // Restores the saved zone or, when TZ was unset, removes it and calls tzset so later local-time
  // conversions see the change.
  ~ScopedTimeZone() {
    if (hadPrevious_) {
      test_support::useTimeZone(previous_.c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
  }

 private:
  bool hadPrevious_ = false;
  std::string previous_;
};

std::wstring settingsKey() { return VireoConnectionSettings::kKeyPath.toStdWString(); }

void setSetting(const wchar_t* name, const platform::RegValue& value) {
  ASSERT_TRUE(platform::RegistryStore::instance().set(settingsKey(), name, value));
}

void removeSetting(const wchar_t* name) {
  platform::RegistryStore::instance().removeValue(settingsKey(), name);
}

// Both QJsonObject and the default nlohmann::json keep keys in sorted order, so the compact texts
// of equal objects compare equal as strings.
std::string compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The report's errors of the archive-task kind, the kind every failing ArchiveExport operation
// adds.
QStringList archiveErrors() { return RequestReport::instance().errors(kReportArchiveTaskError); }

class ArchiveExportTest : public ExportServiceTest {
 protected:
  // Stops if the base fixture's SetUp failed, since simulator_ is then not usable. The link host
  // and the ports 8080 and 8443 are the values the Url expectations below are built from.
  void SetUp() override {
    ExportServiceTest::SetUp();
    if (HasFatalFailure()) return;
    RequestReport::resetForTesting();
    useService(simulator_->port());
    setSetting(L"IPAddrForExportLinks", platform::regString(L"video.example"));
    setSetting(L"GlobalPort", platform::regDword(8080));
    setSetting(L"GlobalHttpsPort", platform::regDword(8443));
  }

  static void useService(int port) {
    setSetting(L"ArchiveServerAddress", platform::regString(L"127.0.0.1"));
    setSetting(L"ArchiveServerPort", platform::regDword(static_cast<uint32_t>(port)));
  }
  // A task the service knows, with its record.
  static void addTask(const json& record) {
    // The record gets kTaskId as its id and becomes the simulator's only task, replacing any task
    // configured before.
    json task = record;
    task["id"] = kTaskId;
    ASSERT_TRUE(simulator_->configure({{"tasks", {task}}}));
  }
};

// Each case pairs request texts with the local readings the service must receive. In Moscow,
// 07:00:00Z becomes 10:00:00 and the .900 fraction is dropped, not rounded. In July Central Europe
// is +02:00: 08:00Z becomes 10:00, and 10:00+03:00 (07:00Z) becomes 09:00. In January (+01:00)
// 08:00Z becomes 09:00. Text without an offset is taken as local and sent unchanged.
TEST_F(ArchiveExportTest, CreateTaskSendsTheLocalReadingsOfTheSpan) {
  struct Case {
    const char* zone;
    const char* from;
    const char* to;
    const char* sentFrom;
    const char* sentTo;
  };
  const std::vector<Case> cases = {
      {kMoscow, "2024-03-01T10:00:00", "2024-03-01T10:05:00", "2024-03-01T10:00:00",
       "2024-03-01T10:05:00"},
      {kMoscow, "2024-03-01T07:00:00Z", "2024-03-01T10:05:00.900", "2024-03-01T10:00:00",
       "2024-03-01T10:05:00"},
      {kCentralEurope, "2024-07-01T08:00:00Z", "2024-07-01T10:00:00+03:00", "2024-07-01T10:00:00",
       "2024-07-01T09:00:00"},
      {kCentralEurope, "2024-01-15T08:00:00Z", "2024-01-15T10:00:00", "2024-01-15T09:00:00",
       "2024-01-15T10:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.from + " " + c.to);
    ScopedTimeZone zone(c.zone);
    // A fresh simulator per case keeps requests() to this case's single call; next_ids fixes the
    // id the service assigns.
    ASSERT_TRUE(simulator_->reset());
    ASSERT_TRUE(simulator_->configure({{"next_ids", {kTaskId}}}));
    RequestReport::resetForTesting();

    const QJsonObject answer = ArchiveExport::createTask("12", c.from, c.to);

    EXPECT_FALSE(RequestReport::instance().hasError());
    // From and To come back as received, not as the converted readings.
    EXPECT_EQ(compact(answer), json({{"ArchiveTaskId", kTaskId},
                                     {"CameraId", "12"},
                                     {"ErrorMessage", nullptr},
                                     {"From", c.from},
                                     {"State", "Created"},
                                     {"To", c.to}})
                                   .dump());
    const json requests = simulator_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["params"], json({{"id", "12"}, {"from", c.sentFrom}, {"to", c.sentTo}}));
  }
}

// An empty From, an empty To, text that is no date, and a 2040 reading past the signed 32-bit
// seconds (which end in January 2038) are each refused before the service is reached.
TEST_F(ArchiveExportTest, CreateTaskRefusesAnUnsendableSpan) {
  ScopedTimeZone zone(kMoscow);
  const std::vector<std::pair<QString, QString>> cases = {
      {"", "2024-03-01T10:05:00"},
      {"2024-03-01T10:00:00", ""},
      {"yesterday", "2024-03-01T10:05:00"},
      {"2024-03-01T10:00:00", "2040-01-01T00:00:00"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from.toStdString() + " " + to.toStdString());
    RequestReport::resetForTesting();
    const QJsonObject answer = ArchiveExport::createTask("12", from, to);
    ASSERT_EQ(archiveErrors().size(), 1);
    EXPECT_TRUE(archiveErrors().at(0).startsWith("createTask refused the span."));
    EXPECT_EQ(answer.value("ArchiveTaskId").toString(), kNilId);
  }
  // Checked after the loop: none of the four refused cases sent a request.
  EXPECT_TRUE(simulator_->requests().empty());
}

// Pairs failures with their exact error text. A port nothing listens on gives the connection
// error; an empty camera id reaches the simulator and is rejected there; an id that is no UUID
// fails while it is parsed, before any call. Each call also adds one info with the address and
// port it used.
TEST_F(ArchiveExportTest, ServiceFailuresBecomeErrorsOfTheOperation) {
  ScopedTimeZone zone(kMoscow);
  // A loopback port with no listener, so every call made on it fails to connect.
  const int closedPort = test_support::unusedLoopbackPort();
  const QString connection = QStringLiteral("Error:\"Connection (2) / Connection\"");
  struct Case {
    int port;  // 0: the simulator
    std::function<QJsonObject()> call;
    QString error;
  };
  const std::vector<Case> cases = {
      {closedPort,
       [] { return ArchiveExport::createTask("12", "2024-03-01T10:00:00", "2024-03-01T10:05:00"); },
       "createTask handle exception during exportClient.export_it perfomed. " + connection},
      {0,
       [] { return ArchiveExport::createTask("", "2024-03-01T10:00:00", "2024-03-01T10:05:00"); },
       "createTask handle exception during exportClient.export_it perfomed. "
       "Error:\"bad request arguments\""},
      {closedPort, [] { return ArchiveExport::removeTask(kTaskId); },
       "removeTask handle exception during exportClient.remove_it perfomed. " + connection},
      {0, [] { return ArchiveExport::removeTask("abc"); },
       "removeTask handle exception during exporting::get_id_from perfomed. "
       "Error:\"invalid uuid string\""},
      {closedPort, [] { return ArchiveExport::taskStatus(kTaskId, "http"); },
       "taskStatus handle exception during exportClient.status perfomed. " + connection},
      {0, [] { return ArchiveExport::taskStatus(kTaskId, "http"); },
       "taskStatus handle exception during exportClient.status perfomed. "
       "Error:\"bad lexical cast: source type value could not be interpreted as target\""},
      {0, [] { return ArchiveExport::taskStatus("abc", "http"); },
       "taskStatus handle exception during exporting::get_id_from perfomed. "
       "Error:\"invalid uuid string\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    RequestReport::resetForTesting();
    // Port 0 in a case stands for the simulator's port.
    useService(c.port ? c.port : simulator_->port());
    // Collects Qt debug messages while the call runs; the operation must write at least one.
    QtMessageCapture debugOutput;
    c.call();
    EXPECT_EQ(archiveErrors(), QStringList{c.error});
    EXPECT_FALSE(debugOutput.messages().isEmpty());
    EXPECT_EQ(RequestReport::instance().infos(kReportArchiveTaskError),
              QStringList{QString("Archive exporter IP = 127.0.0.1; Archive exporter port = %1")
                              .arg(c.port ? c.port : simulator_->port())});
  }
  // An identifier that is no UUID is never sent.
  for (const json& request : simulator_->requests()) {
    EXPECT_NE(request["params"].value("id", ""), "abc");
  }
}

// Maps service records to answers. working and in_queue give Working with their progress. working
// at 100 and done below 100 give Error. done at 100 gives ReadyForDownload with a Url built from
// the link settings and the task id plus .mp4. failed and nil give Error at 100 percent with the
// service's message, or Internal error when that message is empty.
TEST_F(ArchiveExportTest, TaskStatusMapsTheServicesStates) {
  struct Case {
    json record;
    const char* scheme;
    json expected;  // State, Percents, ErrorMessage and Url (when present)
  };
  const std::string link = std::string("http://video.example:8080/") + kTaskId + ".mp4";
  const std::vector<Case> cases = {
      {{{"state", "working"}, {"progress", 40}},
       "http",
       {{"State", "Working"}, {"Percents", 40}, {"ErrorMessage", nullptr}}},
      {{{"state", "in_queue"}, {"progress", 0}},
       "http",
       {{"State", "Working"}, {"Percents", 0}, {"ErrorMessage", nullptr}}},
      {{{"state", "working"}, {"progress", 100}},
       "http",
       {{"State", "Error"}, {"Percents", 100}, {"ErrorMessage", nullptr}}},
      {{{"state", "done"}, {"progress", 100}},
       "http",
       {{"State", "ReadyForDownload"},
        {"Percents", 100},
        {"ErrorMessage", nullptr},
        {"Url", link}}},
      {{{"state", "done"}, {"progress", 100}},
       "https",
       {{"State", "ReadyForDownload"},
        {"Percents", 100},
        {"ErrorMessage", nullptr},
        {"Url", std::string("https://video.example:8443/") + kTaskId + ".mp4"}}},
      {{{"state", "done"}, {"progress", 90}},
       "http",
       {{"State", "Error"}, {"Percents", 90}, {"ErrorMessage", nullptr}}},
      {{{"state", "failed"}, {"progress", 30}, {"message", "media server is not available"}},
       "http",
       {{"State", "Error"}, {"Percents", 100}, {"ErrorMessage", "media server is not available"}}},
      {{{"state", "failed"}, {"progress", 0}, {"message", ""}},
       "http",
       {{"State", "Error"}, {"Percents", 100}, {"ErrorMessage", "Internal error"}}},
      // A span without recordings produced no file: a failure, without a link.
      {{{"state", "failed"}, {"progress", 0}, {"message", "no records"}},
       "http",
       {{"State", "Error"}, {"Percents", 100}, {"ErrorMessage", "no records"}}},
      {{{"state", "nil"}, {"progress", 0}, {"message", "no records"}},
       "http",
       {{"State", "Error"}, {"Percents", 100}, {"ErrorMessage", "no records"}}},
  };
  // Moscow for all cases, so the record's readings come back with +03:00.
  ScopedTimeZone zone(kMoscow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.dump() + " " + c.scheme);
    ASSERT_TRUE(simulator_->reset());
    json record = c.record;
    record["camera"] = "12";
    record["from"] = "2024-03-01T10:00:00";
    record["to"] = "2024-03-01T10:05:00";
    addTask(record);
    RequestReport::resetForTesting();

    // Parsed back into json so the answer is compared with expected as an object, after the fixed
    // members are added below.
    const json answer = json::parse(compact(ArchiveExport::taskStatus(kTaskId, c.scheme)));

    EXPECT_FALSE(RequestReport::instance().hasError());
    json expected = c.expected;
    expected["CameraId"] = "12";
    expected["ArchiveTaskId"] = kTaskId;
    expected["From"] = "2024-03-01T10:00:00+03:00";
    expected["To"] = "2024-03-01T10:05:00+03:00";
    EXPECT_EQ(answer, expected);
  }
}

// The offset is the zone's at each reading: Central Europe gives +01:00 in January and +02:00 in
// July, and a fractional second is dropped.
TEST_F(ArchiveExportTest, TaskStatusWritesReadingsWithLocalOffset) {
  struct Case {
    const char* zone;
    const char* reading;
    const char* written;
  };
  const std::vector<Case> cases = {
      {kMoscow, "2024-03-01T10:00:00", "2024-03-01T10:00:00+03:00"},
      {kCentralEurope, "2024-01-15T10:00:00", "2024-01-15T10:00:00+01:00"},
      {kCentralEurope, "2024-07-01T10:00:00", "2024-07-01T10:00:00+02:00"},
      {"UTC0", "2024-07-01T10:00:00.500000", "2024-07-01T10:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.reading);
    ScopedTimeZone zone(c.zone);
    ASSERT_TRUE(simulator_->reset());
    addTask({{"state", "working"}, {"from", c.reading}, {"to", c.reading}});
    const QJsonObject answer = ArchiveExport::taskStatus(kTaskId, "http");
    EXPECT_EQ(answer.value("From").toString().toStdString(), c.written);
    EXPECT_EQ(answer.value("To").toString().toStdString(), c.written);
  }
}

// The id is passed upper-case: the answer echoes it as received, while the request carries the
// lower-case canonical form.
TEST_F(ArchiveExportTest, RemoveTaskSucceedsOnceTheServiceRemovedIt) {
  addTask({{"state", "done"}, {"progress", 100}, {"from", "2024-03-01T10:00:00"}});
  const QJsonObject answer = ArchiveExport::removeTask(QString(kTaskId).toUpper());
  EXPECT_FALSE(RequestReport::instance().hasError());
  EXPECT_EQ(compact(answer), json({{"ArchiveTaskId", QString(kTaskId).toUpper().toStdString()},
                                   {"ErrorMessage", nullptr},
                                   {"Success", true}})
                                 .dump());
  const json requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"]["id"], kTaskId);
}

// Only exactly lower-case http takes GlobalPort: HTTP gets the https port yet keeps its own
// spelling, and the path is appended without escaping, space included.
TEST_F(ArchiveExportTest, DownloadLinkFollowsTheSchemeExactly) {
  struct Case {
    const char* scheme;
    const char* path;
    const char* link;
  };
  const std::vector<Case> cases = {
      {"http", "a.mp4", "http://video.example:8080/a.mp4"},
      {"https", "a.mp4", "https://video.example:8443/a.mp4"},
      {"HTTP", "a.mp4", "HTTP://video.example:8443/a.mp4"},
      {"http", "sub/b c.mp4", "http://video.example:8080/sub/b c.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArchiveExport::downloadLink(c.scheme, c.path).toStdString(), c.link);
  }
  // Without IPAddrForExportLinks the public address is used; without the
  // ports, their defaults.
  removeSetting(L"IPAddrForExportLinks");
  removeSetting(L"GlobalPort");
  removeSetting(L"GlobalHttpsPort");
  setSetting(L"GlobalIPAddres", platform::regString(L"192.0.2.7"));
  EXPECT_EQ(ArchiveExport::downloadLink("http", "a.mp4").toStdString(),
            "http://192.0.2.7:80/a.mp4");
  EXPECT_EQ(ArchiveExport::downloadLink("https", "a.mp4").toStdString(),
            "https://192.0.2.7:443/a.mp4");
}

// With ArchiveServerPort removed, the client uses 30300 and records a settings warning; the
// address still comes from SetUp.
TEST_F(ArchiveExportTest, MissingPortFallsBackWithAWarning) {
  removeSetting(L"ArchiveServerPort");
  ArchiveExport::makeExportClient();
  EXPECT_EQ(RequestReport::instance().infos(kReportArchiveTaskError),
            QStringList{"Archive exporter IP = 127.0.0.1; Archive exporter port = 30300"});
  EXPECT_EQ(RequestReport::instance().warnings(kReportSettingsWarning),
            QStringList{"Failed read ArchiveServerPort value from registry. Using default "
                        "value = 30300"});
}

// Installs a file logger at Info level, prints, then uninstalls the logger before the file is
// read.
TEST(BuildInfoTest, PrintsOneBlockWithRightAlignedLabels) {
  test_support::TempDir folder;
  const std::string logPath = folder.file("build.log");
  setProcessLogger(new vr_util::Log(platform::utf8ToWide(logPath), vr_util::Log::Info));
  BuildInfo::print();
  setProcessLogger(nullptr);
  // The build values come from the generated header, so only their shape and the code name are
  // fixed here.
  ASSERT_EQ(BuildInfo::commit().size(), 40u);
  EXPECT_EQ(BuildInfo::shortCommit(), BuildInfo::commit().substr(0, 7));
  EXPECT_EQ(BuildInfo::name(), "KMTR");
  const std::string expected = "\n clip_export_client:\n    commit: " + BuildInfo::commit() +
                               "\n      name: KMTR\n    config: " + BuildInfo::config() +
                               "\n    number: " + BuildInfo::number() +
                               "\n    branch: " + BuildInfo::branch() +
                               "\n      date: " + BuildInfo::date();
  // The file may hold more than the block, so the block is searched for as a substring; the
  // expected text fixes the right-aligned labels and the order of the values.
  EXPECT_NE(test_support::readTextFile(logPath).find(expected), std::string::npos);
}

}  // namespace
