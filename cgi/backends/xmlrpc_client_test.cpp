/*
 * Runs XmlRpcClient and XmlRpcTransport against the simulated video server of the test fixture.
 * Each test configures the simulator with serve(), makes calls, and then checks three things: the
 * value and ok flag the client returns, the debug lines captured while the call ran, and the
 * requests the simulator recorded. The failure cases share a single table: each row names a
 * simulator mode and an address, and gives the start of the one "EEE:" debug line it must produce.
 * The last test uses a helper thread to release a server that never answers, which shows that a
 * call has no time-out of its own.
 */
#include "cgi/backends/xmlrpc_client.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/qt_message_capture.h"
#include "tests/support/video_server_test.h"
#include "cgi/backends/xmlrpc_transport.h"

namespace {

// The argument list of every client call in this file: a single map with a SenderName member.
const QVariantList kSender{QVariantMap{{"SenderName", "VRL"}}};

class XmlRpcClientTest : public VideoServerTest<0> {
 protected:
  // Configures the simulator and forgets what it recorded before.
  static void serve(const QJsonObject& config) { ASSERT_TRUE(server_->serve(config)); }
};

// Receives the outcome of one transport call.
class Outcome : public QObject {
  Q_OBJECT

 public:
  // Outcome is filled by whichever slot fires first, and that slot also quits the loop, so
  // loop.exec() returns after the transport reports either outcome.
  QVariant value;
  int code = 0;
  QEventLoop loop;

 public slots:
  void response(QVariant& answer, QNetworkReply*) {
    value = answer;
    loop.quit();
  }
  void fault(int faultCode, const QString&, QNetworkReply*) {
    code = faultCode;
    loop.quit();
  }
};

// setHost adds no path and does no resolving, so the URL text is exactly the host and port that
// were given.
TEST_F(XmlRpcClientTest, SetHostAddressesTheRootPathOfHostAndPort) {
  XmlRpcClient client;
  client.setHost("127.0.0.9", 8086);
  EXPECT_EQ(client.url().toString().toStdString(), "http://127.0.0.9:8086");
}

TEST_F(XmlRpcClientTest, AnswerIsReturnedWithOkAndNoDebugOutput) {
  // The simulator returns the configured cameras_state text as the answer to GetCamerasState.
  serve({{"cameras_state", "1;+;GIndex;-;CamNumber;-;State;+;5;-;1;-;1;+;"}});
  QtMessageCapture capture;
  XmlRpcClient client;
  client.setHost(server_->host(), server_->port());
  bool ok = false;
  const QVariant answer = client.call("GetCamerasState", kSender, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer, QVariant("1;+;GIndex;-;CamNumber;-;State;+;5;-;1;-;1;+;"));
  // A successful call must not log any line beginning with "EEE:".
  EXPECT_TRUE(capture.startingWith("EEE:").isEmpty());

  // The simulator records each request it receives; since setHost gives no path, the request goes
  // to "/".
  const QJsonArray requests = server_->requests();
  ASSERT_EQ(requests.size(), 1);
  const QJsonObject request = requests.at(0).toObject();
  const QJsonObject headers = request["headers"].toObject();
  EXPECT_EQ(request["http_method"].toString(), "POST");
  EXPECT_EQ(request["path"].toString(), "/");
  EXPECT_EQ(headers["Content-Type"].toString(), "text/xml");
  EXPECT_EQ(headers["User-Agent"].toString(), "XmlRpcTransport/0.2");
  EXPECT_EQ(request["method"].toString(), "GetCamerasState");
  EXPECT_EQ(request["params"].toArray(), QJsonArray({QJsonObject{{"SenderName", "VRL"}}}));
}

// The SQL and the table text contain "<", "&" and non-ASCII letters, so both the request and the
// answer must be escaped and decoded correctly for the comparisons to hold.
TEST_F(XmlRpcClientTest, SqlWithMarkupCharactersRoundTrips) {
  const QString sql =
      QString::fromUtf8("SELECT Name FROM Cameras WHERE ID < 5 && Name <> 'Ворота'");
  const QString table = QString::fromUtf8("1;+;Name;+;<Ворота & двор>;+;");
  serve({{"tables", QJsonObject{{sql, table}}}});
  XmlRpcClient client;
  client.setHost(server_->host(), server_->port());
  bool ok = false;
  const QVariant answer =
      client.call("GetTableData", {QVariantMap{{"SenderName", "VRL"}, {"sqlRequest", sql}}}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer.toString(), table);
  // The simulator records the sqlRequest member as it decoded it, so this checks the request side
  // as well.
  EXPECT_EQ(server_->sqlRequests().last(), sql);
}

TEST_F(XmlRpcClientTest, FailuresGiveNullNotOkAndOneDebugLine) {
  enum Address { kSimulator, kNone, kClosedPort };
  struct Case {
    const char* name;
    const char* mode;
    Address address;
    const char* line;  // the start of the one "EEE:" line
  };
  // The first four rows fail on an answer from the simulator; "close" fails because the connection
  // ends with no answer; "no URL" and "refused" fail before any request reaches the simulator.
  const Case cases[] = {
      {"fault", "fault", kSimulator, "EEE: 4 - \"database is not available\""},
      {"HTTP 500 with a fault body", "http500", kSimulator, "EEE: -32300 - "},
      {"malformed", "malformed", kSimulator,
       "EEE: -32700 - \"parse error: response not well formed at line "},
      {"empty body", "empty_body", kSimulator,
       "EEE: -32700 - \"parse error: response not well formed at line "},
      {"closed without answer", "close", kSimulator, "EEE: -32300 - "},
      {"no URL", "answer", kNone, "EEE: -32300 - "},
      {"refused", "answer", kClosedPort, "EEE: -32300 - \"Connection refused\""},
  };
  for (const Case& c : cases) {
    // Every iteration reconfigures the simulator, which also clears the requests recorded in the
    // previous iteration.
    serve({{"mode", c.mode}});
    QtMessageCapture capture;
    XmlRpcClient client;
    if (c.address == kSimulator) client.setHost(server_->host(), server_->port());
    if (c.address == kClosedPort) {
      client.setHost(server_->host(), SimulatedVideoServer::closedPort(server_->host()));
    }
    // ok starts true so that the test can see call() actually set it to false.
    bool ok = true;
    const QVariant answer = client.call("GetCamerasState", kSender, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(answer.isValid()) << c.name;
    const QStringList lines = capture.startingWith("EEE:");
    ASSERT_EQ(lines.size(), 1) << c.name;
    EXPECT_TRUE(lines[0].startsWith(c.line)) << c.name << ": " << lines[0].toStdString();
    // The simulator records a request only in the rows that address it.
    EXPECT_EQ(server_->requests().isEmpty(), c.address != kSimulator) << c.name;
  }
}

// An empty string is a valid answer: it comes back as QVariant("") with ok true, unlike the null
// value returned on failure.
TEST_F(XmlRpcClientTest, EmptyStringAnswerIsAnAnswer) {
  serve({{"mode", "empty_string"}});
  XmlRpcClient client;
  client.setHost(server_->host(), server_->port());
  bool ok = false;
  EXPECT_EQ(client.call("GetCamerasState", kSender, &ok), QVariant(""));
  EXPECT_TRUE(ok);
}

// Without an ok pointer, the only way to tell a failure is that the returned value is invalid; the
// client is reused after the simulator is switched to fault mode.
TEST_F(XmlRpcClientTest, CallWithoutOkFlagReturnsTheSameResult) {
  serve({{"cameras_state", "0;+;"}});
  XmlRpcClient client;
  client.setHost(server_->host(), server_->port());
  EXPECT_EQ(client.call("GetCamerasState", kSender), QVariant("0;+;"));
  serve({{"mode", "fault"}});
  EXPECT_FALSE(client.call("GetCamerasState", kSender).isValid());
}

TEST_F(XmlRpcClientTest, TransportGetSendsNoBody) {
  serve({});
  // The transport is used directly with a slot pair instead of through XmlRpcClient, to check what
  // get() sends.
  XmlRpcTransport transport(
      QUrl(QString("http://%1:%2").arg(server_->host()).arg(server_->port())));
  Outcome outcome;
  transport.get("GetCamerasState", kSender, &outcome, SLOT(response(QVariant&, QNetworkReply*)),
                &outcome, SLOT(fault(int, const QString&, QNetworkReply*)));
  outcome.loop.exec();
  const QJsonArray requests = server_->requests();
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].toObject()["http_method"].toString(), "GET");
  EXPECT_EQ(requests[0].toObject()["body"].toString(), "");
  EXPECT_EQ(outcome.code, -32601);  // the simulator found no method to answer
}

// The call has no time-out of its own: it stays blocked while the server
// holds the connection, and fails once the server closes it.
TEST_F(XmlRpcClientTest, SilentServerBlocksUntilItCloses) {
  serve({{"mode", "silent"}});
  std::atomic<bool> returned{false};
  std::atomic<bool> blockedWhileHeld{false};
  std::thread releaser([&] {
    // Polls every 20 ms until the request arrives, giving up after 60 s so the thread always ends;
    // if it gives up, blockedWhileHeld stays false and the test fails rather than hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server_->requests().isEmpty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // True only if the request reached the server and call() had not returned yet, meaning the
    // caller was still blocked while the server held the connection.
    blockedWhileHeld = !server_->requests().isEmpty() && !returned;
    // Once released, the server closes the connection, which is the network error that ends the
    // blocked call.
    server_->release();
  });

  QtMessageCapture capture;
  XmlRpcClient client;
  client.setHost(server_->host(), server_->port());
  bool ok = true;
  const QVariant answer = client.call("GetCamerasState", kSender, &ok);
  returned = true;
  releaser.join();

  EXPECT_TRUE(blockedWhileHeld);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(answer.isValid());
  const QStringList lines = capture.startingWith("EEE:");
  ASSERT_EQ(lines.size(), 1);
  // Closing without an answer is reported as transport fault -32300.
  EXPECT_TRUE(lines[0].startsWith("EEE: -32300 - ")) << lines[0].toStdString();
}

}  // namespace

#include "xmlrpc_client_test.moc"
