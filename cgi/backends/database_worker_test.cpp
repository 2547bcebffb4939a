/*
 * Drives DatabaseWorker against a simulated video server and checks both what it sends and what it
 * reads back. Each test first configures the server's answers, then runs one call through a new
 * worker, then inspects the request the server recorded last, as JSON with method, params and raw
 * body. Row lists start with a stale row, so the tests also show that every call reassigns rows,
 * whether it succeeds or fails.
 */
#include "cgi/backends/database_worker.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "tests/support/video_server_test.h"

namespace {

class DatabaseWorkerTest : public VideoServerTest<0> {
 protected:
  // Takes host and port from the running simulated server on each use, so every check targets the
  // same server.
  DatabaseWorker worker() const { return DatabaseWorker(server_->host(), server_->port()); }
  QJsonObject lastRequest() const { return server_->requests().last().toObject(); }
};

TEST_F(DatabaseWorkerTest, TableDataSendsSenderAndSqlAndReadsRows) {
  const QString sql = "SELECT GIndex, Name FROM Cameras WHERE GIndex < 10";
  ASSERT_TRUE(server_->configure(
      {{"tables", QJsonObject{{sql, "2;+;GIndex;-;Name;+;5;-;Gate;+;7;-;Yard;+;"}}}}));
  QList<TableRow> rows{TableRow{{"stale", "row"}}};
  EXPECT_TRUE(worker().getDataFromXMLRPC(sql, rows));
  EXPECT_EQ(rows, (QList<TableRow>{TableRow{{"GIndex", "5"}, {"Name", "Gate"}},
                                   TableRow{{"GIndex", "7"}, {"Name", "Yard"}}}));

  const QJsonObject request = lastRequest();
  EXPECT_EQ(request["method"].toString(), "GetTableData");
  EXPECT_EQ(request["params"].toArray(),
            QJsonArray({QJsonObject{{"SenderName", "VRL"}, {"sqlRequest", sql}}}));
  const QString body = request["body"].toString();
  // Checks the raw XML body: SenderName comes before sqlRequest, which matches QVariantMap's key
  // order, since 'S' sorts before 's'. The SQL's '<' must also reach the wire escaped as &lt;.
  EXPECT_LT(body.indexOf("<name>SenderName</name>"), body.indexOf("<name>sqlRequest</name>"));
  EXPECT_TRUE(body.contains("GIndex &lt; 10")) << body.toStdString();
}

TEST_F(DatabaseWorkerTest, CameraStatesSendSenderOnly) {
  ASSERT_TRUE(
      server_->configure({{"cameras_state", "1;+;GIndex;-;CamNumber;-;State;+;5;-;2;-;0;+;"}}));
  QList<TableRow> rows;
  EXPECT_TRUE(worker().getCamerasFromXMLRPC(rows));
  EXPECT_EQ(rows, QList<TableRow>{(TableRow{{"GIndex", "5"}, {"CamNumber", "2"}, {"State", "0"}})});
  const QJsonObject request = lastRequest();
  EXPECT_EQ(request["method"].toString(), "GetCamerasState");
  EXPECT_EQ(request["params"].toArray(), QJsonArray({QJsonObject{{"SenderName", "VRL"}}}));
}

TEST_F(DatabaseWorkerTest, SuccessMeansANonEmptyAnswerText) {
  struct Case {
    const char* name;
    QJsonObject config;
    bool ok;
  };
  // Success depends only on whether any answer text arrived. "0;+;" and a text that fails the
  // table checks both count as success with no rows. Faults, HTTP errors, malformed replies, an
  // SQL the server does not know and an empty string all give false, and rows always end empty.
  const Case cases[] = {
      {"no rows", {{"tables", QJsonObject{{"SELECT 1", "0;+;"}}}}, true},
      {"text that fails the checks",
       {{"tables", QJsonObject{{"SELECT 1", "2;+;ID;+;5;+;"}}}},
       true},
      {"empty string", {{"mode", "empty_string"}}, false},
      {"fault", {{"mode", "fault"}}, false},
      {"unexpected SQL", {{"tables", QJsonObject{}}}, false},
      {"HTTP 500", {{"mode", "http500"}}, false},
      {"malformed", {{"mode", "malformed"}}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->configure(c.config)) << c.name;
    QList<TableRow> rows{TableRow{{"stale", "row"}}};
    EXPECT_EQ(worker().getDataFromXMLRPC("SELECT 1", rows), c.ok) << c.name;
    EXPECT_TRUE(rows.isEmpty()) << c.name;
  }
}

TEST_F(DatabaseWorkerTest, RefusedConnectionIsAFailedCall) {
  // Nobody listens on this port, so the connection is refused and the call must fail without
  // leaving the stale row.
  const quint16 closedPort = SimulatedVideoServer::closedPort(server_->host());
  QList<TableRow> rows{TableRow{{"stale", "row"}}};
  EXPECT_FALSE(DatabaseWorker(server_->host(), closedPort).getCamerasFromXMLRPC(rows));
  EXPECT_TRUE(rows.isEmpty());
}

}  // namespace
