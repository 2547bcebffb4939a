/*
 * Tests the message type on its own and the HTTP client against a scripted simulator. The
 * JsonRpcMessage tests need no network: they check how requests are built and how parsed objects
 * are typed. The JsonRpcHttpClientTest suite writes one script into a temporary folder and starts
 * one plain-HTTP simulator process that all its tests share. Each camera number in the script
 * selects one kind of answer, so a test sends GetPosition with that number and checks the message
 * the client makes of it. The last test needs no simulator.
 */
#include "cgi/backends/json_rpc_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/export_service_simulator.h"
#include "cgi/backends/json_rpc_message.h"
#include "tests/support/qt_test_printers.h"
#include "tests/support/test_support.h"

namespace {

QJsonObject objectOf(const char* text) {
  return QJsonDocument::fromJson(QByteArray(text)).object();
}

TEST(JsonRpcMessageTest, RequestsCarryPositionalParamsAndFreshIds) {
  const JsonRpcMessage first = JsonRpcMessage::createRequest("A.B", QJsonArray{7, 1, -2});
  const JsonRpcMessage second = JsonRpcMessage::createRequest("A.B", QJsonArray{});
  EXPECT_EQ(first.type(), JsonRpcMessage::Request);
  // The id is read back from the message because it comes from the process-wide counter. The
  // expected text shows the compact output with keys in alphabetical order, "id" before "jsonrpc".
  EXPECT_EQ(first.toJson(), QByteArray(R"({"id":)") + QByteArray::number(first.id().toInt()) +
                                R"(,"jsonrpc":"2.0","method":"A.B","params":[7,1,-2]})");
  // Each request takes the next counter value, so a later request has a larger id, for example 5
  // and then 6.
  EXPECT_GT(second.id().toInt(), first.id().toInt());
}

TEST(JsonRpcMessageTest, ReadMessagesAreTypedByTheirMembers) {
  struct Case {
    const char* text;
    JsonRpcMessage::Type type;
  };
  // Covers responses with any result, null included, a well-formed error and a request. It also
  // covers the invalid forms: a missing or wrong version, a missing id, both result and error, and
  // an error that is no object or lacks a code.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"result":"ok"}})", JsonRpcMessage::Response},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", JsonRpcMessage::Response},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
       JsonRpcMessage::Error},
      {R"({"jsonrpc":"2.0","id":1,"method":"X","params":[]})", JsonRpcMessage::Request},
      {R"({"id":1,"result":1})", JsonRpcMessage::Invalid},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", JsonRpcMessage::Invalid},
      {R"({"jsonrpc":"2.0","result":1})", JsonRpcMessage::Invalid},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})",
       JsonRpcMessage::Invalid},
      {R"({"jsonrpc":"2.0","id":1,"error":"broken"})", JsonRpcMessage::Invalid},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})", JsonRpcMessage::Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonRpcMessage::fromObject(objectOf(c.text)).type(), c.type) << c.text;
  }
  const JsonRpcMessage error = JsonRpcMessage::fromObject(objectOf(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"m","data":{"description":"d"}}})"));
  EXPECT_EQ(error.errorCode(), -32000);
  EXPECT_EQ(error.errorMessage(), "m");
  EXPECT_EQ(error.errorData().toObject().value("description").toString(), "d");
}

// The PTZ service simulator without TLS: the exchange itself.
class JsonRpcHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder lives for the whole suite because the simulator reads its script from it;
    // TearDownTestSuite deletes the simulator before the folder.
    folder_ = new test_support::TempDir;
    // A set-up that fails fails every test (an assertion here would only
    // mark them skipped).
    QFile script(QString::fromStdString(folder_->file("script.json")));
    if (!script.open(QIODevice::WriteOnly)) {
      startError_ = "cannot write " + script.fileName().toStdString();
      return;
    }
    // Camera 1 answers a result with pan 3 and camera 2 an error response. Camera 3 sends a parse
    // error without id under status 500, camera 4 a non-JSON body under 503, camera 5 a result
    // with a foreign id, camera 6 HTML under 200, and camera 7 never answers.
    script.write(R"({"cameras": {
      "1": {"result": {"result": "ok", "pan": 3}},
      "2": {"error": {"code": -32601, "message": "Method not found",
                      "data": {"description": "no such method"}}},
      "3": {"http_status": 500,
            "body": "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}"},
      "4": {"http_status": 503, "body": "busy"},
      "5": {"result": {"result": "ok"}, "reply_id": 999999},
      "6": {"http_status": 200, "body": "<html/>"},
      "7": {"silent": true}}})");
    script.close();
    QString error;
    simulator_ = SimulatorProcess::start(
                     "ptz_service_sim.py",
                     {"--plain", "--address", "127.0.0.1", "--script", script.fileName()}, &error)
                     .release();
    startError_ = error.toStdString();
  }
  void SetUp() override { ASSERT_NE(simulator_, nullptr) << startError_; }
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  static JsonRpcMessage send(int camera, int msecs = 30000) {
    // Each call uses a new client on the simulator's loopback port, so no test depends on the
    // state of another test's client.
    JsonRpcHttpClient client(QUrl(QString("http://127.0.0.1:%1").arg(simulator_->port())));
    return client.sendMessageBlocking(
        JsonRpcMessage::createRequest("VRLPTZService.GetPosition", QJsonArray{camera}), msecs);
  }

  static test_support::TempDir* folder_;
  static SimulatorProcess* simulator_;
  static std::string startError_;
};

test_support::TempDir* JsonRpcHttpClientTest::folder_ = nullptr;
SimulatorProcess* JsonRpcHttpClientTest::simulator_ = nullptr;
std::string JsonRpcHttpClientTest::startError_;

TEST_F(JsonRpcHttpClientTest, RepliesAndFailuresAreMessages) {
  struct Case {
    int camera;
    JsonRpcMessage::Type type;
    int code;             // for errors
    QString message;      // for errors; empty: any
    QString description;  // for errors
  };
  // Case 3 expects the service's parse error despite status 500, because replyIn accepts an error
  // response with a null id. In case 4 the unreadable body lets the 503 status become the
  // transport error's description. Case 6 checks only the code and message, since its reason is
  // the JSON parser's own text.
  const std::vector<Case> cases = {
      {1, JsonRpcMessage::Response, 0, "", ""},
      {2, JsonRpcMessage::Error, -32601, "Method not found", "no such method"},
      // The service's error response counts, whatever the HTTP status.
      {3, JsonRpcMessage::Error, -32700, "Parse error", ""},
      {4, JsonRpcMessage::Error, JsonRpcMessage::kTransportError, "", "HTTP status 503"},
      {5, JsonRpcMessage::Error, JsonRpcMessage::kInvalidReply, "Invalid reply",
       "the answer belongs to another request"},
      {6, JsonRpcMessage::Error, JsonRpcMessage::kInvalidReply, "Invalid reply", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    const JsonRpcMessage reply = send(c.camera);
    ASSERT_EQ(reply.type(), c.type);
    if (c.type == JsonRpcMessage::Response) {
      EXPECT_EQ(reply.result().toObject().value("pan").toInt(), 3);
      continue;
    }
    EXPECT_EQ(reply.errorCode(), c.code);
    if (!c.message.isEmpty()) {
      EXPECT_EQ(reply.errorMessage(), c.message);
    }
    if (!c.description.isEmpty()) {
      EXPECT_EQ(reply.errorData().toObject().value("description").toString(), c.description);
    }
  }
}

TEST_F(JsonRpcHttpClientTest, SilentServiceEndsAtTheLimit) {
  // A 300 ms limit keeps the test short; the silent camera never answers, so the timer ends the
  // wait.
  const JsonRpcMessage reply = send(7, 300);
  ASSERT_EQ(reply.type(), JsonRpcMessage::Error);
  EXPECT_EQ(reply.errorCode(), JsonRpcMessage::kTimeoutError);
  EXPECT_EQ(reply.errorMessage(), "Request timed out");
  EXPECT_EQ(reply.errorData().toObject().value("description").toString(),
            "no answer within 300 ms");
  // The client is free for the next call.
  EXPECT_EQ(send(1).type(), JsonRpcMessage::Response);
}

TEST(JsonRpcHttpClientTransportTest, RefusedIsATransportError) {
  // No service listens on that port, so the empty body fails replyIn and the network error makes
  // the result a transport error that carries Qt's error text.
  JsonRpcHttpClient client(QUrl(QString("http://127.0.0.1:%1").arg(test_support::unusedLoopbackPort())));
  const JsonRpcMessage reply =
      client.sendMessageBlocking(JsonRpcMessage::createRequest("X", QJsonArray{}), 30000);
  ASSERT_EQ(reply.type(), JsonRpcMessage::Error);
  EXPECT_EQ(reply.errorCode(), JsonRpcMessage::kTransportError);
  EXPECT_EQ(reply.errorMessage(), "Connection refused");
}

}  // namespace
