#include "cgi/backends/ptz_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/export_service_simulator.h"
#include "tests/support/qt_message_capture.h"
#include "cgi/connection_settings.h"
#include "tests/support/qt_test_printers.h"
#include "cgi/request_report.h"
#include "tests/support/test_support.h"

namespace {

// Full path of a named file in the suite's temporary folder, as a QString for the Qt file calls.
QString fileIn(const test_support::TempDir& folder, const char* name) {
  return QString::fromStdString(folder.file(name));
}

// True only when the file opens and every byte is written. Empty bytes write 0 of 0 and still
// count as success, which leaves an empty file; the test of key files relies on this.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Answers of the simulated PTZ service, chosen by camera id.
const char kScript[] = R"({"cameras": {
  "1": {"result": {"result": "ok", "pan": 10, "tilt": -5, "zoom": 2}},
  "2": {"result": {"result": "error", "reason": "camera offline"}},
  "3": {"result": {"result": "notSupported", "reason": "preset"}},
  "4": {"result": {"result": "later"}},
  "5": {"error": {"code": -32601, "message": "Method not found",
                  "data": {"description": "no such method"}}},
  "6": {"silent": true},
  "7": {"result": "ok"}}})";

// Shares one folder and one simulator across all tests through static members, so certificates are
// made and the process is started only once per suite.
class PtzClientTest : public ::testing::Test {
 protected:
  // The first step that fails stores its message in startError_ and leaves simulator_ null. SetUp
  // then fails each test with that message.
  static void SetUpTestSuite() {
    // A set-up that fails fails every test (an assertion here would only
    // mark them skipped).
    folder_ = new test_support::TempDir;
    QString error;
    if (!runSimulatorCommand("ptz_service_sim.py",
                             {"--make-certs", QString::fromStdString(folder_->path())}, &error)) {
      startError_ = error.toStdString();
      return;
    }
    if (!writeFile(fileIn(*folder_, "script.json"), kScript)) {
      startError_ = "cannot write the script";
      return;
    }
    // release() hands the process to the static raw pointer, and TearDownTestSuite deletes it.
    simulator_ = startSimulator("127.0.0.1", &error).release();
    startError_ = error.toStdString();
  }
  // The simulator is deleted before the folder that holds its certificate, script and record
  // files.
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }
  // Clears errors a previous test left in the process-wide report, so each test sees only its own.
  void SetUp() override {
    ASSERT_NE(simulator_, nullptr) << startError_;
    RequestReport::resetForTesting();
  }

  // The service proves itself with server.crt and server.key and checks client certificates
  // against ca.crt, the same file the client trusts. Only the listening address varies, so the
  // host-name test can serve the same certificate elsewhere.
  static std::unique_ptr<SimulatorProcess> startSimulator(const QString& address, QString* error) {
    return SimulatorProcess::start(
        "ptz_service_sim.py",
        {"--address", address, "--cert", fileIn(*folder_, "server.crt"), "--key",
         fileIn(*folder_, "server.key"), "--client-ca", fileIn(*folder_, "ca.crt"), "--script",
         fileIn(*folder_, "script.json"), "--record", fileIn(*folder_, "record.jsonl")},
        error);
  }

  // Options for the shared simulator: its actual port, client files velmo.crt and velmo.prkey, and
  // ca.crt as the trusted CA.
  static PtzClientOptions options() {
    PtzClientOptions options;
    options.endpoint = QUrl(QString("https://127.0.0.1:%1").arg(simulator_->port()));
    options.certificateBase = fileIn(*folder_, "velmo");
    options.caFile = fileIn(*folder_, "ca.crt");
    return options;
  }

  // The requests the service has seen so far, oldest first.
  static QJsonArray requests() {
    QFile file(fileIn(*folder_, "record.jsonl"));
    QJsonArray entries;
    // Before the service has recorded anything the file may not exist; that case counts as no
    // requests.
    if (!file.open(QIODevice::ReadOnly)) return entries;
    // Splitting on newlines leaves an empty piece after the final newline, and the isEmpty check
    // drops it.
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.isEmpty()) entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
  }

  static test_support::TempDir* folder_;
  static SimulatorProcess* simulator_;
  static std::string startError_;
};

test_support::TempDir* PtzClientTest::folder_ = nullptr;
SimulatorProcess* PtzClientTest::simulator_ = nullptr;
std::string PtzClientTest::startError_;

// Drives every scripted answer through all three actions and checks what the caller gets back and
// what the report holds.
TEST_F(PtzClientTest, OutcomesOfTheServicesAnswers) {
  // The first of the two errors a failed call records: the method name followed by this text.
  const QString failedSend = " failed while QJsonRpcHttpClient::sendMessageBlocking perfomed.";
  struct Case {
    QString action;
    QVariantList arguments;
    QString answer;            // compact JSON of the returned object
    QStringList ptzErrors;     // kind 4
    QStringList notSupported;  // kind 0
  };
  // QJsonObject keeps its keys sorted, so the compact text lists pan, result, tilt, zoom in that
  // order whatever order the service sent.
  const QString position = R"({"pan":10,"result":"ok","tilt":-5,"zoom":2})";
  // The first argument is the camera id that selects the script entry. For camera 7 the reply's
  // "result" is the string "ok" rather than an object, so R is empty, s reads as "", and the
  // answer is "{}".
  const std::vector<Case> cases = {
      {"getposition", {1}, position, {}, {}},
      {"degreesmove2", {1, 5, -6, 7}, "{}", {}, {}},
      {"setposition", {1, 0, 0, 1}, "{}", {}, {}},
      {"getposition",
       {2},
       R"({"reason":"camera offline","result":"error"})",
       {"Error message: camera offline"},
       {}},
      {"degreesmove2",
       {2, 1, 1, 1},
       R"({"reason":"camera offline","result":"error"})",
       {"Error message: camera offline"},
       {}},
      {"setposition",
       {2, 1, 1, 1},
       R"({"reason":"camera offline","result":"error"})",
       {"Error message: camera offline"},
       {}},
      // Not done is no success, whichever operation.
      {"setposition",
       {3, 1, 1, 1},
       R"({"reason":"preset","result":"notSupported"})",
       {},
       {"Error message: preset"}},
      {"getposition",
       {3},
       R"({"reason":"preset","result":"notSupported"})",
       {},
       {"Error message: preset"}},
      {"degreesmove2",
       {3, 1, 1, 1},
       R"({"reason":"preset","result":"notSupported"})",
       {},
       {"Error message: preset"}},
      {"getposition",
       {4},
       "{}",
       {R"(Error message: unexpected answer of VRLPTZService.GetPosition: result "later")"},
       {}},
      {"degreesmove2",
       {7, 1, 1, 1},
       "{}",
       {R"(Error message: unexpected answer of VRLPTZService.MoveDegrees: result "")"},
       {}},
      {"degreesmove2",
       {5, 1, 1, 1},
       "{}",
       {"moveDegrees" + failedSend, "Error message: Method not found. Description:no such method"},
       {}},
      {"setposition",
       {5, 1, 1, 1},
       "{}",
       {"setPosition" + failedSend, "Error message: Method not found. Description:no such method"},
       {}},
      {"getposition",
       {5},
       "{}",
       {"getPozition" + failedSend, "Error message: Method not found. Description:no such method"},
       {}},
  };
  // The JSON-RPC method name each action must put on the wire.
  const QMap<QString, QString> methods = {{"getposition", "VRLPTZService.GetPosition"},
                                          {"degreesmove2", "VRLPTZService.MoveDegrees"},
                                          {"setposition", "VRLPTZService.SetPosition"}};
  // Each case gets a fresh controller and a cleared report.
  for (const Case& c : cases) {
    SCOPED_TRACE((c.action + " " + QString::number(c.arguments.at(0).toInt())).toStdString());
    RequestReport::resetForTesting();
    // The record count before the call, so the check below sees exactly one new request for every
    // case, failures included.
    const int sent = requests().size();
    PTZController controller(options());

    const QJsonObject answer = controller.execute(c.action, c.arguments);

    EXPECT_EQ(QJsonDocument(answer).toJson(QJsonDocument::Compact), c.answer.toUtf8());
    EXPECT_EQ(RequestReport::instance().errors(kReportPtzError), c.ptzErrors);
    EXPECT_EQ(RequestReport::instance().errors(kReportValueNotSupported), c.notSupported);
    const QJsonArray seen = requests();
    // ASSERT ends the test here, because with a missing or extra request the checks below would
    // read the wrong entry.
    ASSERT_EQ(seen.size(), sent + 1);
    const QJsonObject request = seen.last().toObject();
    EXPECT_EQ(request.value("method").toString(), methods.value(c.action));
    // The params array must be the arguments in the same order, camera id first.
    EXPECT_EQ(request.value("params").toArray(), QJsonArray::fromVariantList(c.arguments));
  }
}

// "GetPosition" checks that action names match with exact case. The count taken once before the
// loop shows that none of the three sent anything.
TEST_F(PtzClientTest, UnknownActionSendsNothing) {
  const int sent = requests().size();
  for (const QString action : {"zoom", "GetPosition", ""}) {
    RequestReport::resetForTesting();
    PTZController controller(options());
    EXPECT_TRUE(controller.execute(action, {1}).isEmpty());
    EXPECT_EQ(RequestReport::instance().errors(kReportPtzError),
              QStringList{"Unknown action type: " + action +
                          ". Valid types: degreesmove2, setposition, getposition"});
  }
  EXPECT_EQ(requests().size(), sent);
}

// Camera 6 is scripted to stay silent. With a 500 ms limit the call fails with an error text that
// names that limit, and something is written to the Qt message output.
TEST_F(PtzClientTest, ServiceThatDoesNotAnswerFailsAtTheLimit) {
  PtzClientOptions limited = options();
  limited.timeoutMs = 500;
  PTZController controller(limited);
  QtMessageCapture debugOutput;
  EXPECT_TRUE(controller.execute("getposition", {6}).isEmpty());
  EXPECT_EQ(
      RequestReport::instance().errors(kReportPtzError),
      (QStringList{"getPozition failed while QJsonRpcHttpClient::sendMessageBlocking perfomed.",
                   "Error message: Request timed out. Description:no answer within 500 ms"}));
  EXPECT_FALSE(debugOutput.messages().isEmpty());
}

// Only ca.crt, the file the simulator also uses as its client CA, lets the call through. A
// different file, a file that does not exist, or a PEM key file with no certificate in it each end
// in a handshake failure.
TEST_F(PtzClientTest, ServiceCertificateMustChainToTheConfiguredCa) {
  struct Case {
    const char* caFile;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"ca.crt", true},
      {"other_ca.crt", false},
      {"missing_ca.crt", false},
      {"server.key", false},  // no certificate in it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caFile);
    RequestReport::resetForTesting();
    PtzClientOptions checked = options();
    checked.caFile = fileIn(*folder_, c.caFile);
    PTZController controller(checked);
    const QJsonObject answer = controller.execute("getposition", {1});
    const QStringList errors = RequestReport::instance().errors(kReportPtzError);
    if (c.succeeds) {
      EXPECT_TRUE(errors.isEmpty());
      EXPECT_EQ(answer.value("pan").toInt(), 10);
      continue;
    }
    // A refused handshake gives an empty answer and exactly the two errors of a failed send.
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors.at(0),
              "getPozition failed while QJsonRpcHttpClient::sendMessageBlocking perfomed.");
    EXPECT_TRUE(errors.at(1).startsWith("Error message: SSL handshake failed"))
        << errors.at(1).toStdString();
  }
}

TEST_F(PtzClientTest, ServiceCertificateMustNameTheEndpointsHost) {
  // The same certificate, served on an address it does not name.
  QString error;
  // This second process is owned by this test alone and is destroyed when the test ends; the
  // shared simulator keeps running.
  const std::unique_ptr<SimulatorProcess> elsewhere = startSimulator("127.0.0.2", &error);
  ASSERT_NE(elsewhere, nullptr) << error.toStdString();
  PtzClientOptions misnamed = options();
  misnamed.endpoint = QUrl(QString("https://127.0.0.2:%1").arg(elsewhere->port()));
  PTZController controller(misnamed);
  EXPECT_TRUE(controller.execute("getposition", {1}).isEmpty());
  const QStringList errors = RequestReport::instance().errors(kReportPtzError);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_TRUE(errors.at(1).startsWith("Error message: SSL handshake failed"))
      << errors.at(1).toStdString();
}

// Four bases: velmo has both files; missing has neither; nokey has a real certificate and an empty
// key; nocert has text that is no certificate and a real key. Only velmo loads, and in every case
// the call still succeeds. When nothing loads, the call simply goes out without a client
// certificate.
TEST_F(PtzClientTest, ClientCertificateIsSentOnlyWhenItsFilesRead) {
  ASSERT_TRUE(QFile::copy(fileIn(*folder_, "velmo.crt"), fileIn(*folder_, "nokey.crt")));
  ASSERT_TRUE(writeFile(fileIn(*folder_, "nokey.prkey"), ""));
  ASSERT_TRUE(writeFile(fileIn(*folder_, "nocert.crt"), "not a certificate"));
  ASSERT_TRUE(QFile::copy(fileIn(*folder_, "velmo.prkey"), fileIn(*folder_, "nocert.prkey")));
  struct Case {
    const char* base;
    QJsonValue presented;  // the common name the service saw, or null
  };
  const std::vector<Case> cases = {
      {"velmo", "velmo-client"},
      {"missing", QJsonValue::Null},
      {"nokey", QJsonValue::Null},
      {"nocert", QJsonValue::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    RequestReport::resetForTesting();
    QList<QSslCertificate> chain;
    QSslKey key;
    const bool loaded = PTZController::loadCertificates(fileIn(*folder_, c.base), chain, key);
    // A load succeeds exactly when the service is expected to see a certificate.
    EXPECT_EQ(loaded, !c.presented.isNull());
    // The chain starts empty, so after a failed load it must still be empty.
    EXPECT_EQ(chain.isEmpty(), !loaded);

    PtzClientOptions withCertificate = options();
    withCertificate.certificateBase = fileIn(*folder_, c.base);
    PTZController controller(withCertificate);
    controller.execute("getposition", {1});
    EXPECT_FALSE(RequestReport::instance().hasError());
    // The simulator records the common name of the client certificate it received, or null when
    // none came.
    EXPECT_EQ(requests().last().toObject().value("client_certificate"), c.presented);
  }
}

// The store is rooted in a temporary directory, so these settings never touch the real settings
// key.
TEST(PtzClientOptionsTest, SettingsNameTheServiceAndTheFiles) {
  test_support::TempDir root;
  platform::RegistryStore store(root.path().string());
  const std::wstring key = VireoConnectionSettings::kKeyPath.toStdWString();

  PtzClientOptions defaults = PtzClientOptions::fromSettings(store);
  EXPECT_EQ(defaults.endpoint.toString(), "https://127.0.0.1:8123");
  EXPECT_EQ(defaults.certificateBase, "/etc/velmo/ptz/velmo");
  EXPECT_EQ(defaults.caFile, "/etc/velmo/ptz/ca.crt");
  EXPECT_EQ(defaults.timeoutMs, 30000);

  // The name is written in lower case yet still read as PTZServiceAddress, as the endpoint below
  // shows. The empty CA file value falls back to the default, as checked at the end of the test.
  ASSERT_TRUE(store.set(key, L"ptzserviceaddress", platform::regString(L"192.0.2.10")));
  ASSERT_TRUE(store.set(key, L"PTZClientCertificateBase", platform::regString(L"/opt/c/cam")));
  ASSERT_TRUE(store.set(key, L"PTZServiceCAFile", platform::regString(L"")));
  const PtzClientOptions read = PtzClientOptions::fromSettings(store);
  EXPECT_EQ(read.endpoint.toString(), "https://192.0.2.10:8123");

  // The port of a service elsewhere than 8123 (a test's free port).
  const std::pair<platform::RegValue, const char*> ports[] = {
      {platform::regDword(40123), "https://192.0.2.10:40123"},
      {platform::regDword(0), "https://192.0.2.10:8123"},
      {platform::regDword(70000), "https://192.0.2.10:8123"},
      {platform::regString(L"x"), "https://192.0.2.10:8123"}};
  // 0 and 70000 lie outside 1..65535, and a string is not a DWORD; each keeps port 8123.
  for (const auto& [value, endpoint] : ports) {
    SCOPED_TRACE(endpoint);
    ASSERT_TRUE(store.set(key, L"PTZServicePort", value));
    EXPECT_EQ(PtzClientOptions::fromSettings(store).endpoint.toString(), endpoint);
  }
  // read was taken before the port values were written, so it still holds the address, base and CA
  // from above.
  EXPECT_EQ(read.certificateBase, "/opt/c/cam");
  EXPECT_EQ(read.caFile, "/etc/velmo/ptz/ca.crt");
}

}  // namespace
