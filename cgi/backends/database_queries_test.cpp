// Every query runs against the simulated database service over loopback; the
// simulator answers only the exact SQL text a case expects. The tests run at
// UTC+3 without daylight saving (backends_test_main.cpp).
#include "cgi/backends/database_queries.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <functional>

#include "tests/support/qt_message_capture.h"
#include "tests/support/simulated_video_server.h"
#include "cgi/request_report.h"

namespace {

// Each value doubles as the index of its simulator in servers_. The 8082 dialect is chosen only
// because its worker talks to port 8082; any other port gets the default dialect.
enum Dialect { k8082, kDefault };

// Column header of every archive table: StartTime, EndTime, Path, FileName and FileSize, with
// cells separated by ";-;".
const char kArchiveColumns[] = "StartTime;-;EndTime;-;Path;-;FileName;-;FileSize";
// The kind-7 warning that follows a query returning no rows. It appears once per such query, never
// once per test.
const char kNoRowsWarning[] = "getDataFromXMLRPC return 0 results";
// Four queries share this one text, whichever of them failed, as ConnectionFailureIsADatabaseError
// checks. getArchiveEx, getCamerasState and getGlobalArchiveRange report their own texts instead.
const char kSharedConnectionError[] =
    "getDataFromXMLRPC failed while ExtendedDatabaseWorker::getCameras perfomed. Connection error.";

// A table text of n archive rows.
QString archiveTable(int n) {
  // The table text is the row count, ";+;", the header, ";+;", then each row ending in ";+;". For
  // n = 0 it is the header alone after "0;+;".
  QString text = QString::number(n) + ";+;" + kArchiveColumns + ";+;";
  for (int i = 0; i < n; ++i) {
    // Row i starts at 45413.4 + i·0.00001 and ends 0.000005 later, printed with 8 decimals. For i
    // = 1 that gives 45413.40001000 and 45413.40001500, FileName "1.avi" and FileSize 1000. The
    // times need not satisfy the query, because the simulator matches only the SQL text.
    text += QString("%1;-;%2;-;D:\\Archive\\;-;%3.avi;-;1000;+;")
                .arg(QString::number(45413.4 + i * 1e-5, 'f', 8),
                     QString::number(45413.4 + i * 1e-5 + 5e-6, 'f', 8), QString::number(i));
  }
  return text;
}

// The kind-7 info entry that carries the text of a query that returned no rows.
QString quotedSql(const QString& sql) { return "Sql request = \"" + sql + "\""; }

// Two simulators live for the whole suite, one per dialect. Each test reconfigures them through
// serve() and checks the process-wide RequestReport.
class DatabaseQueriesTest : public ::testing::Test {
 protected:
  // A simulator that does not start fails every test of the suite (an
  // assertion here would only mark them skipped).
  static void SetUpTestSuite() {
    // Holds the text of whichever start failed; startError_ keeps it so that SetUp can show it in
    // every test.
    QString error;
    // The 8082 simulator must bind exactly port 8082, because the dialect follows the port.
    // release() hands ownership to the raw array, which TearDownTestSuite deletes.
    servers_[k8082] = SimulatedVideoServer::start(8082, &error).release();
    // The default simulator starts only if the 8082 one did. Port 0 lets it take whatever port it
    // gets, which the workers read back through port().
    if (servers_[k8082] != nullptr) servers_[kDefault] = SimulatedVideoServer::start(0, &error).release();
    startError_ = error.toStdString();
  }
  static void TearDownTestSuite() {
    // The loop takes references so that each slot is nulled after delete. Without that, a later
    // suite start would see stale pointers.
    for (SimulatedVideoServer*& server : servers_) {
      delete server;
      server = nullptr;
    }
  }
  void SetUp() override {
    // Asserting here, not in SetUpTestSuite, turns a missing simulator into a failure of every
    // test rather than a skip.
    ASSERT_NE(servers_[k8082], nullptr) << startError_;
    ASSERT_NE(servers_[kDefault], nullptr) << startError_;
    // A simulator bound elsewhere would give the "8082" worker the default dialect, and every 8082
    // case would compare against the wrong SQL.
    ASSERT_EQ(servers_[k8082]->port(), 8082);
    // The report is a single shared instance, so entries from a previous test would otherwise
    // satisfy or break this test's checks.
    RequestReport::resetForTesting();
  }
  void TearDown() override { RequestReport::resetForTesting(); }

  static SimulatedVideoServer& server(Dialect dialect) { return *servers_[dialect]; }
  // Builds a new worker for each call. Its constructor adds a kind-2 info entry, which is why the
  // tests check kind-2 errors and never kind-2 infos.
  static ExtendedDatabaseWorker worker(Dialect dialect) {
    return ExtendedDatabaseWorker(server(dialect).host(), server(dialect).port());
  }
  // The simulator answers table to exactly sql and nothing else.
  static void answer(Dialect dialect, const QString& sql, const QString& table) {
    // A new configuration replaces the previous one. Any SQL other than sql gets no table, so a
    // text that differs in a single space shows up as a failed comparison.
    ASSERT_TRUE(server(dialect).serve({{"tables", QJsonObject{{sql, table}}}}));
  }
  static RequestReport& report() { return RequestReport::instance(); }

  // Indexed by Dialect; null until SetUpTestSuite succeeds and again after TearDownTestSuite.
  static SimulatedVideoServer* servers_[2];
  static std::string startError_;
};

SimulatedVideoServer* DatabaseQueriesTest::servers_[2] = {nullptr, nullptr};
std::string DatabaseQueriesTest::startError_;

TEST_F(DatabaseQueriesTest, ConstructorRecordsTheDatabaseAddress) {
  // Nothing needs to listen at this address: the test checks only the entry the constructor
  // records, not any request.
  ExtendedDatabaseWorker worker("10.1.2.3", 8086);
  EXPECT_EQ(report().infos(kReportDatabaseError),
            QStringList{"Database IP = 10.1.2.3; Database port = 8086"});
  EXPECT_FALSE(report().hasError());
}

// Each case fixes the exact SQL text for a dialect, limit, camera id and pair of times. The 8082
// dialect writes dates as CAST strings; the default dialect writes day numbers whose fraction is
// the time of day. For example, 10:00 is 10/24 = 0.41666666666. The 11:00 upper bound becomes
// 0.45834489584, about 0.999 s past 11/24, which matches the ".999" in the 8082 text.
TEST_F(DatabaseQueriesTest, ArchiveSqlFollowsDialectLimitAndTimes) {
  struct Case {
    Dialect dialect;
    const char* camera;
    const char* from;
    const char* to;
    int limit;
    const char* sql;
  };
  // With limit 1001, the 8082 text bounds both StartTime and EndTime (records wholly inside).
  // Every other limit in either dialect bounds StartTime alone. A limit of 0 leaves an empty TOP
  // slot in 8082, hence the double space after SELECT, and leaves out LIMIT in the default text.
  const Case cases[] = {
      {k8082, "3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 1001,
       "SELECT TOP(1001) StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM "
       "VideoEvents JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE "
       "(VideoEvents.GIndex=3) AND (((StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND "
       "(StartTime > CAST('01.05.2024 10:00:00' AS datetime)) AND (EndTime < CAST('01.05.2024 "
       "11:00:00.999' AS datetime)) AND (EndTime > CAST('01.05.2024 10:00:00' AS datetime))))"},
      {kDefault, "3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 1001,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
       "((45413.45834489584 > StartTime ) AND ( StartTime > 45413.41666666666)) LIMIT 1001"},
      {k8082, "3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 0,
       "SELECT  StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=3) AND "
       "(StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND (StartTime > "
       "CAST('01.05.2024 10:00:00' AS datetime))"},
      {kDefault, "3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 0,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
       "((45413.45834489584 > StartTime ) AND ( StartTime > 45413.41666666666))"},
      {k8082, "12", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 50,
       "SELECT TOP(50) StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents "
       "JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=12) "
       "AND (StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND (StartTime > "
       "CAST('01.05.2024 10:00:00' AS datetime))"},
      {kDefault, "12", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 50,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=12) AND "
       "((45413.45834489584 > StartTime ) AND ( StartTime > 45413.41666666666)) LIMIT 50"},
      // UTC moves to the local wall clock; a numeric offset keeps its digits.
      {k8082, "+7", "2024-05-01T07:00:00Z", "2024-05-01T11:00:00Z", 0,
       "SELECT  StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=7) AND "
       "(StartTime < CAST('01.05.2024 14:00:00.999' AS datetime)) AND (StartTime > "
       "CAST('01.05.2024 10:00:00' AS datetime))"},
      {k8082, "7", "2024-05-01T10:00:00+03:00", "2024-05-01T11:00:00+03:00", 0,
       "SELECT  StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=7) AND "
       "(StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND (StartTime > "
       "CAST('01.05.2024 10:00:00' AS datetime))"},
      {kDefault, "7", "2024-05-01T07:00:00Z", "2024-05-01T11:00:00+03:00", 0,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=7) AND "
       "((45413.45834489584 > StartTime ) AND ( StartTime > 45413.41666666666))"},
  };
  // Each case gets a fresh report and a fresh simulator configuration, so one case's entries
  // cannot be counted in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Checks the expected SQL itself: an unbalanced literal would be a mistake in the case, not in
    // the worker.
    EXPECT_EQ(QString(c.sql).count('('), QString(c.sql).count(')'));
    RequestReport::resetForTesting();
    // Two rows against limits of 0, 50 or 1001 never equal a non-zero limit, so truncated must
    // stay false in every case.
    answer(c.dialect, c.sql, archiveTable(2));
    const ArchiveQueryResult result = worker(c.dialect).getArchive(c.camera, c.from, c.to, c.limit);
    // Because serve() runs before each case, one logged request shows that a single query produced
    // exactly this text.
    EXPECT_EQ(server(c.dialect).sqlRequests(), QStringList{c.sql});
    EXPECT_EQ(result.rows.size(), 2);
    // hasLimit follows only whether limit is non-zero; limit is returned as given, including 0.
    EXPECT_EQ(result.hasLimit, c.limit != 0);
    EXPECT_EQ(result.limit, c.limit);
    EXPECT_FALSE(result.truncated);
    EXPECT_FALSE(report().hasError());
    EXPECT_FALSE(report().hasWarning());
  }
}

// The archive description of an export: a recording that began before the
// span and runs into it is part of it, in both dialects.
TEST_F(DatabaseQueriesTest, ExportSpanTakesTheRecordsThatOverlapIt) {
  // The overlap text bounds StartTime by the span's end and EndTime by its begin. The 10:00:30
  // begin becomes 0.41666666666 + 30/86400 = 0.41701388889 in the default dialect.
  const std::pair<Dialect, const char*> cases[] = {
      {k8082,
       "SELECT TOP(1001) StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM "
       "VideoEvents JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE "
       "(VideoEvents.GIndex=3) AND ((StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND "
       "(EndTime > CAST('01.05.2024 10:00:30' AS datetime)))"},
      {kDefault,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
       "((45413.45834489584 > StartTime ) AND ( EndTime > 45413.41701388889)) LIMIT 1001"},
  };
  // Uses the same limit, 1001, that makes getArchive ask for records wholly inside, to show that
  // the overlap query never narrows that way.
  for (const auto& [dialect, sql] : cases) {
    SCOPED_TRACE(sql);
    RequestReport::resetForTesting();
    answer(dialect, sql, archiveTable(2));
    const ArchiveQueryResult result = worker(dialect).getArchiveOverlapping(
        "3", "2024-05-01T10:00:30", "2024-05-01T11:00:00", 1001);
    EXPECT_EQ(server(dialect).sqlRequests(), QStringList{sql});
    EXPECT_EQ(result.rows.size(), 2);
    EXPECT_TRUE(result.hasLimit);
    EXPECT_EQ(result.limit, 1001);
    EXPECT_FALSE(report().hasError());
  }
}

TEST_F(DatabaseQueriesTest, ArchiveIsTruncatedExactlyAtTheLimit) {
  // Default dialect with limit 1001, so the row count alone decides truncated.
  const QString sql =
      "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
      "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
      "((45413.45834489584 > StartTime ) AND ( StartTime > 45413.41666666666)) LIMIT 1001";
  struct Case {
    int rows;
    bool truncated;
  };
  // 1001 rows equals the limit and counts as truncated; 1000 falls one short. 0 rows is not
  // truncated even though it is below any limit. The report is not reset between cases.
  for (const Case& c : {Case{1001, true}, Case{1000, false}, Case{0, false}}) {
    answer(kDefault, sql, archiveTable(c.rows));
    const ArchiveQueryResult result =
        worker(kDefault).getArchive("3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 1001);
    EXPECT_EQ(result.rows.size(), c.rows);
    EXPECT_EQ(result.truncated, c.truncated) << c.rows;
    EXPECT_TRUE(result.hasLimit);
    EXPECT_EQ(result.limit, 1001);
  }
  // Exactly one warning and one info after all three cases: only the 0-row case adds kind-7
  // notices.
  EXPECT_EQ(report().warnings(kReportEmptyResult), QStringList{kNoRowsWarning});
  EXPECT_EQ(report().infos(kReportEmptyResult), QStringList{quotedSql(sql)});
  EXPECT_FALSE(report().hasError());
}

TEST_F(DatabaseQueriesTest, ArchiveRowsKeepTheirCellTexts) {
  const QString sql =
      "SELECT  StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
      "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=3) AND "
      "(StartTime < CAST('01.05.2024 11:00:00.999' AS datetime)) AND (StartTime > "
      "CAST('01.05.2024 10:00:00' AS datetime))";
  // A single row with a non-ASCII path and a backslash tests that cell texts pass through
  // unchanged. The header name "Path" becomes the row key.
  answer(k8082, sql,
         QString("1;+;") + kArchiveColumns +
             QString::fromUtf8(";+;45413.42;-;45413.43;-;D:\\Архив;-;a.avi;-;100;+;"));
  const ArchiveQueryResult result =
      worker(k8082).getArchive("3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 0);
  ASSERT_EQ(result.rows.size(), 1);
  // Cells stay text; the day numbers are not converted to dates.
  EXPECT_EQ(result.rows[0], (TableRow{{"StartTime", "45413.42"},
                                      {"EndTime", "45413.43"},
                                      {"Path", QString::fromUtf8("D:\\Архив")},
                                      {"FileName", "a.avi"},
                                      {"FileSize", "100"}}));
}

TEST_F(DatabaseQueriesTest, ArchiveExAsksForOverlapsInBothDialects) {
  // Inclusive comparisons and no ".999" suffix, unlike getArchive. There is no FileSize column,
  // and the join uses GUID even in the default dialect.
  const QString sql =
      "  SELECT      StartTime,      EndTime,      VideoArchive.Path as Path,      FileName  FROM "
      "VideoEvents  JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID  WHERE      "
      "(VideoEvents.GIndex=3)      AND (StartTime <= CAST('01.05.2024 11:00:00' AS datetime))      "
      "AND (EndTime >= CAST('01.05.2024 10:00:00' AS datetime))";
  // The same SQL is expected from both simulators, so the dialect does not affect this text.
  for (Dialect dialect : {k8082, kDefault}) {
    answer(dialect, sql, "1;+;StartTime;-;EndTime;-;Path;-;FileName;+;1;-;2;-;D:\\;-;a.avi;+;");
    const ArchiveQueryResult result =
        worker(dialect).getArchiveEx("3", "2024-05-01T10:00:00", "2024-05-01T11:00:00");
    EXPECT_EQ(server(dialect).sqlRequests(), QStringList{sql});
    EXPECT_EQ(result.rows.size(), 1);
    // getArchiveEx takes no limit, so hasLimit and truncated stay false even with rows.
    EXPECT_FALSE(result.hasLimit);
    EXPECT_FALSE(result.truncated);
  }
  EXPECT_FALSE(report().hasError());
}

TEST_F(DatabaseQueriesTest, ArchiveExFailureHasOwnErrorNoNotices) {
  // "fault" mode makes the call fail, so the result comes from the worker's failure path.
  ASSERT_TRUE(server(kDefault).serve({{"mode", "fault"}}));
  const ArchiveQueryResult result =
      worker(kDefault).getArchiveEx("3", "2024-05-01T10:00:00", "2024-05-01T11:00:00");
  EXPECT_TRUE(result.rows.isEmpty());
  // The message names getArchiveEx rather than the shared getCameras text.
  EXPECT_EQ(report().errors(kReportDatabaseError),
            QStringList{"getDataFromXMLRPC failed while ExtendedDatabaseWorker::getArchiveEx "
                        "perfomed. Connection error."});
  // Unlike the queries that go through the shared connection error, a failed getArchiveEx adds no
  // empty-result notices.
  EXPECT_TRUE(report().warnings(kReportEmptyResult).isEmpty());
}

TEST_F(DatabaseQueriesTest, ArchiveRecordEnclosesTheTime) {
  struct Case {
    Dialect dialect;
    const char* sql;
  };
  // The default text compares with 45413.4375, the 10:30 wall clock as 10.5/24 of a day. The 8082
  // text uses BETWEEN with a CAST string and no ".999".
  const Case cases[] = {
      {k8082,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=3) AND "
       "(CAST('01.05.2024 10:30:00' AS datetime) BETWEEN StartTime AND EndTime)"},
      {kDefault,
       "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
       "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
       "(StartTime <= 45413.4375 AND 45413.4375 <= EndTime)"},
  };
  for (const Case& c : cases) {
    // Two rows come back, and FileName "0.avi" shows that the first row is the one returned.
    answer(c.dialect, c.sql, archiveTable(2));
    const TableRow row = worker(c.dialect).getArchiveRecord("3", "2024-05-01T10:30:00");
    EXPECT_EQ(server(c.dialect).sqlRequests(), QStringList{c.sql});
    EXPECT_EQ(row.value("FileName"), QVariant("0.avi")) << c.sql;
  }
  EXPECT_FALSE(report().hasError());
}

TEST_F(DatabaseQueriesTest, ArchiveRecordWithoutMatchIsOnlyANotice) {
  const QString sql =
      "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
      "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=3) AND "
      "(StartTime <= 45413.4375 AND 45413.4375 <= EndTime)";
  // "0;+;" is a table with a count of zero and no header.
  answer(kDefault, sql, "0;+;");
  // No enclosing record gives an empty TableRow and only kind-7 notices, not an error.
  EXPECT_TRUE(worker(kDefault).getArchiveRecord("3", "2024-05-01T10:30:00").isEmpty());
  EXPECT_FALSE(report().hasError());
  EXPECT_EQ(report().warnings(kReportEmptyResult), QStringList{kNoRowsWarning});
  EXPECT_EQ(report().infos(kReportEmptyResult), QStringList{quotedSql(sql)});
}

TEST_F(DatabaseQueriesTest, CameraServerAddressIsTheComputersAddress) {
  // Lower-case SQL shared by both dialects.
  const QString sql =
      "select Comps.TCP_IP from vInsp join cameras on cameras.GType=vInsp.ID join Comps on "
      "vInsp.ComputerID=Comps.ID where cameras.GIndex=5";
  for (Dialect dialect : {k8082, kDefault}) {
    answer(dialect, sql, "1;+;TCP_IP;+;10.0.0.5;+;");
    EXPECT_EQ(worker(dialect).getCameraServerAddress("5"), QVariant("10.0.0.5"));
    EXPECT_EQ(server(dialect).sqlRequests(), QStringList{sql});
  }
  // A row whose only column is not TCP_IP gives an invalid QVariant without an error or notice.
  answer(kDefault, sql, "1;+;Address;+;10.0.0.5;+;");
  EXPECT_FALSE(worker(kDefault).getCameraServerAddress("5").isValid());
  answer(kDefault, sql, "0;+;");
  // No rows also gives an invalid QVariant. This call adds the single warning checked next, since
  // the report is never reset in this test.
  EXPECT_FALSE(worker(kDefault).getCameraServerAddress("5").isValid());
  EXPECT_EQ(report().warnings(kReportEmptyResult), QStringList{kNoRowsWarning});
  EXPECT_FALSE(report().hasError());
}

class CameraListTest : public DatabaseQueriesTest {
 protected:
  // The two dialects differ only in the vInsp column that Cameras.GType joins: ID for 8082, GIndex
  // otherwise.
  static QString cameraSql(Dialect dialect) {
    return QString(
               "SELECT c.ID, c.GIndex, c.Name, c.Settings, c.GType, v.vInspParams FROM Cameras c "
               "JOIN vInsp AS v ON c.GType=v.%1 JOIN Comps AS p ON v.ComputerID=p.ID WHERE "
               "v.VInspType=80")
        .arg(dialect == k8082 ? "ID" : "GIndex");
  }
  // Each element of rows is one row's cells already joined with ";-;"; this adds the count, the
  // header and the ";+;" row ends.
  static QString cameraTable(const QStringList& rows) {
    QString text =
        QString::number(rows.size()) + ";+;ID;-;GIndex;-;Name;-;Settings;-;GType;-;vInspParams;+;";
    for (const QString& row : rows) text += row + ";+;";
    return text;
  }
  // Builds the expected output row. It has exactly the five keys getCameras gives, and ID,
  // Settings, GType and vInspParams are absent.
  static TableRow camera(const char* index, const QString& name, const char* request,
                         const char* login, const QString& password) {
    return TableRow{{"GIndex", index},
                    {"Name", name},
                    {"Request", request},
                    {"Login", login},
                    {"Password", password}};
  }
};

// Base64 of "admin" and of "пароль" and "secret".
const char kOnvifCamera[] =
    "1;-;5;-;Ворота;-;<Camera><ONVIF><Profiles><Record><MediaUri>rtsp://10.0.0.5/main?a=1&amp;b=2"
    "</MediaUri></Record></Profiles></ONVIF><SpecialAccount><UserName>YWRtaW4=</UserName>"
    "<Password>0L/MjRXQ0M7Ns1RA</Password></SpecialAccount></Camera>;-;80;-;";
// Settings carry RecordParams/VideoRequest instead of ONVIF. The vInspParams cell holds two
// ";"-separated parts, which the expected row shows as Login "oper" and a decoded Password.
const char kRecordParamsCamera[] =
    "2;-;7;-;Двор;-;<Camera><RecordParams><VideoRequest>rtsp://10.0.0.7/video</VideoRequest>"
    "</RecordParams></Camera>;-;80;-;oper;c2VjcmV0";
// Three parts in vInspParams give empty Login and Password.
const char kThreePartsCamera[] =
    "3;-;8;-;Yard;-;<Camera><RecordParams><VideoRequest>r8</VideoRequest></RecordParams>"
    "</Camera>;-;80;-;a;b;c";
// A single part likewise gives an empty account.
const char kOnePartCamera[] =
    "4;-;9;-;Gate;-;<Camera><RecordParams><VideoRequest>r9</VideoRequest></RecordParams>"
    "</Camera>;-;80;-;single";
// The settings XML is never closed, so it cannot be parsed.
const char kBrokenCamera[] = "5;-;10;-;Broken;-;<Camera><ONVIF>;-;80;-;";

TEST_F(CameraListTest, RequestAndAccountFromSettingsOrParams) {
  // The same rows are expected from both dialects. The ONVIF camera's "&amp;" reaches Request as
  // "&", and its account comes from SpecialAccount in the settings while its vInspParams cell is
  // empty.
  for (Dialect dialect : {k8082, kDefault}) {
    answer(dialect, cameraSql(dialect),
           cameraTable(QStringList{QString::fromUtf8(kOnvifCamera),
                                   QString::fromUtf8(kRecordParamsCamera), kThreePartsCamera,
                                   kOnePartCamera}));
    const QList<TableRow> cameras = worker(dialect).getCameras();
    EXPECT_EQ(server(dialect).sqlRequests(), QStringList{cameraSql(dialect)});
    EXPECT_EQ(cameras,
              (QList<TableRow>{
                  camera("5", QString::fromUtf8("Ворота"), "rtsp://10.0.0.5/main?a=1&b=2", "admin",
                         QString::fromUtf8("пароль")),
                  camera("7", QString::fromUtf8("Двор"), "rtsp://10.0.0.7/video", "oper", "secret"),
                  camera("8", "Yard", "r8", "", ""),
                  camera("9", "Gate", "r9", "", ""),
              }));
  }
  EXPECT_FALSE(report().hasError());
}

TEST_F(CameraListTest, UnparsableSettingsEndTheListThere) {
  // The camera after the broken one parses, yet it is missing from the result: getCameras stops at
  // the first failure.
  answer(kDefault, cameraSql(kDefault),
         cameraTable(QStringList{kOnePartCamera, kBrokenCamera, kThreePartsCamera}));
  const QList<TableRow> cameras = worker(kDefault).getCameras();
  EXPECT_EQ(cameras, QList<TableRow>{camera("9", "Gate", "r9", "", "")});
  EXPECT_EQ(report().errors(kReportXmlError),
            QStringList{"QXMLQuery::setFocus failed due parsing error"});
  // errorText shows that the kind-3 error outranks any other entry in the report.
  EXPECT_EQ(report().errorText(), "XML parsing error");
}

TEST_F(CameraListTest, AccountsReachNeitherDebugOutputNorReport) {
  answer(kDefault, cameraSql(kDefault),
         cameraTable(
             QStringList{QString::fromUtf8(kOnvifCamera), QString::fromUtf8(kRecordParamsCamera)}));
  // Captures Qt debug output while the cameras are read, so that logged settings or params can be
  // searched.
  QtMessageCapture capture;
  ASSERT_EQ(worker(kDefault).getCameras().size(), 2);
  // A kind-3 error makes the dump include that kind's info entries as well, so any account text
  // stored there would be written.
  report().addError(kReportXmlError, "forces the dump of the kind's info");
  QStringList written = capture.messages();
  // The callback receives every line the dump would write, appended after the captured messages.
  report().dump([&](int, const QString& text) { written.append(text); });
  ASSERT_FALSE(written.isEmpty());
  for (const QString& text : written) {
    // Neither the encoded account cells nor the element name around them may appear anywhere.
    for (const char* secret : {"YWRtaW4=", "0L/MjRXQ0M7Ns1RA", "c2VjcmV0", "SpecialAccount"}) {
      EXPECT_FALSE(text.contains(secret)) << text.toStdString();
    }
  }
}

TEST_F(CameraListTest, NoCamerasIsANotice) {
  // An empty camera table gives an empty list, no error, and an info entry holding the camera SQL.
  answer(k8082, cameraSql(k8082), "0;+;");
  EXPECT_TRUE(worker(k8082).getCameras().isEmpty());
  EXPECT_FALSE(report().hasError());
  EXPECT_EQ(report().infos(kReportEmptyResult), QStringList{quotedSql(cameraSql(k8082))});
}

TEST_F(DatabaseQueriesTest, CameraStatesAreTheServiceRows) {
  // Camera states come from a separate service call configured with "cameras_state", not from an
  // SQL table.
  ASSERT_TRUE(server(k8082).serve(
      {{"cameras_state", "2;+;GIndex;-;CamNumber;-;State;+;5;-;1;-;1;+;7;-;2;-;0;+;"}}));
  EXPECT_EQ(worker(k8082).getCamerasState(),
            (QList<TableRow>{TableRow{{"GIndex", "5"}, {"CamNumber", "1"}, {"State", "1"}},
                             TableRow{{"GIndex", "7"}, {"CamNumber", "2"}, {"State", "0"}}}));
  EXPECT_FALSE(report().hasError());

  // "empty_string" mode makes that call fail. It yields its own getCamerasFromXMLRPC message and
  // no kind-7 notices.
  ASSERT_TRUE(server(k8082).serve({{"mode", "empty_string"}}));
  EXPECT_TRUE(worker(k8082).getCamerasState().isEmpty());
  EXPECT_EQ(report().errors(kReportDatabaseError),
            QStringList{"getCamerasFromXMLRPC failed while ExtendedDatabaseWorker::getCamerasState "
                        "perfomed. Connection error."});
  EXPECT_TRUE(report().warnings(kReportEmptyResult).isEmpty());
}

TEST_F(DatabaseQueriesTest, GlobalArchiveRangeNeedsBothTimes) {
  // One aggregate text for both dialects.
  const QString sql =
      "SELECT MIN(StartTime) AS StartTime, MAX(EndTime) AS EndTime FROM VideoEvents WHERE GIndex=3";
  struct Case {
    const char* name;
    QJsonObject config;
    TableRow row;
    const char* error;
  };
  // Empty cells, zero rows and a missing EndTime column all give an empty row and the same "no
  // video records" error. A failed call gives its own error text.
  const Case cases[] = {
      {"range",
       {{"tables", QJsonObject{{sql, "1;+;StartTime;-;EndTime;+;45413.4;-;45413.5;+;"}}}},
       TableRow{{"StartTime", "45413.4"}, {"EndTime", "45413.5"}},
       nullptr},
      {"empty cells",
       {{"tables", QJsonObject{{sql, "1;+;StartTime;-;EndTime;+;;-;;+;"}}}},
       {},
       "getGlobalArchiveRange: no video records"},
      {"no rows",
       {{"tables", QJsonObject{{sql, "0;+;"}}}},
       {},
       "getGlobalArchiveRange: no video records"},
      {"one column",
       {{"tables", QJsonObject{{sql, "1;+;StartTime;+;45413.4;+;"}}}},
       {},
       "getGlobalArchiveRange: no video records"},
      {"fault",
       {{"mode", "fault"}},
       {},
       "getGlobalArchiveRange: getDataFromXMLRPC failed. Connection error."},
  };
  for (Dialect dialect : {k8082, kDefault}) {
    for (const Case& c : cases) {
      RequestReport::resetForTesting();
      ASSERT_TRUE(server(dialect).serve(c.config));
      EXPECT_EQ(worker(dialect).getGlobalArchiveRange("3"), c.row) << c.name;
      EXPECT_EQ(server(dialect).sqlRequests(), QStringList{sql}) << c.name;
      EXPECT_EQ(report().errors(kReportDatabaseError),
                c.error ? QStringList{c.error} : QStringList{})
          << c.name;
      // None of these cases adds kind-7 notices, not even the zero-row one.
      EXPECT_TRUE(report().warnings(kReportEmptyResult).isEmpty()) << c.name;
    }
  }
}

// The four queries that share the connection error also add the notices of
// an empty result after it.
TEST_F(DatabaseQueriesTest, ConnectionFailureIsADatabaseError) {
  // The worker built with this port fails to connect in each case, so every query takes the
  // failure path.
  const quint16 closedPort = SimulatedVideoServer::closedPort(server(kDefault).host());

  const std::function<void(const ExtendedDatabaseWorker&)> queries[] = {
      [](const ExtendedDatabaseWorker& w) {
        w.getArchive("3", "2024-05-01T10:00:00", "2024-05-01T11:00:00", 1001);
      },
      [](const ExtendedDatabaseWorker& w) { w.getArchiveRecord("3", "2024-05-01T10:30:00"); },
      [](const ExtendedDatabaseWorker& w) { w.getCameraServerAddress("3"); },
      [](const ExtendedDatabaseWorker& w) { w.getCameras(); },
  };
  // After the error, each of the four queries also adds one warning and one info of kind 7, the
  // notices of an empty result.
  for (const auto& query : queries) {
    RequestReport::resetForTesting();
    query(ExtendedDatabaseWorker(server(kDefault).host(), closedPort));
    EXPECT_EQ(report().errors(kReportDatabaseError), QStringList{kSharedConnectionError});
    EXPECT_EQ(report().errorText(), "Database error");
    EXPECT_EQ(report().warnings(kReportEmptyResult), QStringList{kNoRowsWarning});
    EXPECT_EQ(report().infos(kReportEmptyResult).size(), 1);
  }
}

TEST_F(DatabaseQueriesTest, CameraIdThatIsNotAnIntegerSendsNothing) {
  // Pasted into the text, this id would widen the WHERE clause. It does not read as an integer, so
  // the worker must refuse it.
  const QString id = "3) OR (1=1";
  const std::function<bool(const ExtendedDatabaseWorker&)> queries[] = {
      [&](const ExtendedDatabaseWorker& w) {
        return w.getArchive(id, "2024-05-01T10:00:00", "2024-05-01T11:00:00", 1001).rows.isEmpty();
      },
      [&](const ExtendedDatabaseWorker& w) {
        return w.getArchiveEx(id, "2024-05-01T10:00:00", "2024-05-01T11:00:00").rows.isEmpty();
      },
      [&](const ExtendedDatabaseWorker& w) {
        return w.getArchiveRecord(id, "2024-05-01T10:30:00").isEmpty();
      },
      [&](const ExtendedDatabaseWorker& w) { return w.getCameraServerAddress(id).isNull(); },
      [&](const ExtendedDatabaseWorker& w) { return w.getGlobalArchiveRange(id).isEmpty(); },
  };
  for (Dialect dialect : {k8082, kDefault}) {
    for (const auto& query : queries) {
      RequestReport::resetForTesting();
      // Clears the simulator's configuration and log, so the next check sees any request, SQL or
      // not.
      ASSERT_TRUE(server(dialect).serve({}));
      EXPECT_TRUE(query(worker(dialect)));
      // requests(), not only sqlRequests(): not even a connection attempt may reach the simulator.
      EXPECT_TRUE(server(dialect).requests().isEmpty());
      // The refusal is a kind-1 error, and errorText reports it as a request error.
      EXPECT_EQ(report().errors(kReportRequestError), QStringList{"Camera ID is not an integer"});
      EXPECT_EQ(report().errorText(), "Request error");
    }
  }
}

}  // namespace
