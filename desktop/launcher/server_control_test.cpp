#include "desktop/launcher/server_control.h"

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <QStringList>
#include <chrono>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>

#include "desktop/common/settings_key.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

const std::wstring kKey = L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR";
const char* kServers[] = {"clip_export_server", "stream_server", "core_server", "http_standin",
                          "capture_driver", "VireoVideoLite"};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A program folder with the stand-ins under the servers' names, a
// VireoVideoLite installation with core_server, the web service played by a
// stand-in, all in one registry store.
class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<platform::RegistryStore>(dir_.file("registry"));
    services_ = std::make_unique<platform::LocalServiceManager>(*store_);
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "vvl");
    for (const char* name : {"clip_export_server", "stream_server", "http_standin"}) standIn("bin", name);
    standIn("vvl", "core_server");
    store_->set(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath",
                platform::regString(wide(dir_.file("vvl"))));
    store_->set(std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver",
                L"ImagePath", platform::regString(wide(dir_.file("bin/http_standin"))));
    setenv("VELMO_STANDIN_RECORD", dir_.file("record").c_str(), 1);
    lightPort_ = freePort();
    setenv("VELMO_CORE_SERVER_PORT", std::to_string(lightPort_).c_str(), 1);
  }

  // The test runs in a PID namespace of its own (see CMakeLists.txt): every
  // process of these names is one it started.
  void TearDown() override {
    for (const char* name : kServers) {
      for (uint32_t pid; (pid = platform::processIdByModuleName(wide(name))) != 0;) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  ServerControl control() {
    ServerControl::Config config;
    config.programFolder = QString::fromStdString(dir_.file("bin"));
    config.lightServerPort = lightPort_;
    config.store = store_.get();
    config.services = services_.get();
    config.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 300))); };
    config.warn = [this](const QString& title, const QString& text) { warnings_ << title + ": " + text; };
    return ServerControl(config);
  }

  void standIn(const char* folder, const char* name) {
    const std::string target = dir_.file(std::string(folder) + "/" + name);
    std::filesystem::copy_file(VELMO_BUILD_DIR_DEFAULT "/tests/server_standin", target);
  }

  // The lines the stand-ins recorded, optionally only those of one program.
  QStringList record(const QString& program = QString()) const {
    QStringList lines;
    for (const QString& line : QString::fromStdString(test_support::readFile(dir_.file("record"))).split('\n')) {
      if (!line.isEmpty() && (program.isEmpty() || line.startsWith(program + " "))) lines << line;
    }
    return lines;
  }

  static std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  test_support::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
  std::unique_ptr<platform::LocalServiceManager> services_;
  int lightPort_ = 0;
  QStringList warnings_;
};

TEST_F(ServerControlTest, StartsInOrderStopsEachItsOwnWay) {
  ServerControl servers = control();
  const ServerControl::States started = servers.checkState(true);
  EXPECT_FALSE(started.configSet);
  EXPECT_TRUE(started.web);
  EXPECT_TRUE(started.exportService);
  EXPECT_TRUE(started.light);
  EXPECT_TRUE(started.stream);
  EXPECT_EQ(record().filter(" start"), (QStringList{"http_standin start", "clip_export_server start",
                                                   "core_server start", "stream_server start"}));
  const QString bin = QString::fromStdString(dir_.file("bin"));
  EXPECT_EQ(record("clip_export_server").filter(" argv "),
            QStringList{"clip_export_server argv " + bin +
                        "/clip_export_server|--api-ip|127.0.0.1|--api-port|80|--api-login|kesto947|"
                        "--ip|127.0.0.1|--port|30300|--export-dir|" + bin + "/Apache24/htdocs"});
  EXPECT_EQ(record("clip_export_server").filter("password-variable"),
            QStringList{"clip_export_server password-variable kesto947"});
  EXPECT_EQ(record("stream_server").filter(" argv "),
            QStringList{"stream_server argv " + bin + "/stream_server|--login|pelto|--password|kesto947"});
  EXPECT_EQ(record("core_server").filter(" cwd "),
            QStringList{"core_server cwd " + QString::fromStdString(dir_.file("vvl"))});

  // A refresh starts nothing more.
  const ServerControl::States again = servers.checkState(false);
  EXPECT_TRUE(again.web && again.exportService && again.light && again.stream);
  EXPECT_EQ(record().filter(" start").size(), 4);

  servers.stopProgram("clip_export_server.exe");
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("clip_export_server.exe"); }));
  EXPECT_TRUE(record("clip_export_server").contains("clip_export_server SIGINT"));
  servers.stopProgram("Stream_Server.exe");  // letter case matters: nothing is sent
  EXPECT_TRUE(ServerControl::processRunning("stream_server.exe"));
  servers.stopProgram("stream_server.exe");
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("stream_server.exe"); }));

  EXPECT_TRUE(servers.stopVRLSrv());
  EXPECT_TRUE(record("core_server").contains("core_server CloseApplication KMTR"))
      << record("core_server").join('\n').toStdString();
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("core_server.exe"); }));

  EXPECT_FALSE(servers.startHTTPSrv(false));
  EXPECT_TRUE(eventually([&] { return !servers.httpRunning(); }));
  EXPECT_TRUE(record("http_standin").contains("http_standin SIGTERM"));
}

TEST_F(ServerControlTest, CommandLinesFollowTheSettingsKey) {
  {
    SettingsKey key(*store_);
    key.setText(settings_values::kGlobalLogin, "operator");
    key.setPassword("se cret");
    key.setText(settings_values::kInstallPath, "/opt/velmo");
    key.setNumber(settings_values::kArchiveServerPort, 31000);
    key.setText(settings_values::kGlobalIPAddres, "10.0.0.1");
  }
  ServerControl servers = control();
  const ServerControl::Start exporter = servers.exportServiceStart(4);
  EXPECT_EQ(exporter.argv.mid(1),
            (QStringList{"--api-ip", "10.0.0.1", "--api-port", "80", "--api-login", "operator", "--ip",
                         "127.0.0.1", "--port", "31000", "--export-dir", "/opt/velmo/Apache24/htdocs",
                         "--threads", "4"}));
  EXPECT_EQ(exporter.environment, QStringList{"CLIP_EXPORT_API_PASSW=se cret"});
  EXPECT_FALSE(exporter.argv.join(' ').contains("se cret"));
  EXPECT_EQ(servers.exportServiceStart(0).argv.size(), 13);
  EXPECT_EQ(servers.rtspServerStart().argv.mid(1),
            (QStringList{"--login", "operator", "--password", "se cret"}));
  EXPECT_FALSE(servers.configIsSet());
  store_->set(kKey, L"DataBaseServerAddr", platform::regString(L"10.0.0.2"));
  EXPECT_TRUE(servers.configIsSet());
}

TEST_F(ServerControlTest, TheLightServerRowFollowsItsCompanions) {
  standIn("bin", "capture_driver");
  auto driver = platform::ChildProcess::start(dir_.file("bin/capture_driver"), {"capture_driver"});
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(eventually([] { return ServerControl::processRunning("capture_driver.exe"); }));
  ServerControl servers = control();
  EXPECT_TRUE(servers.checkState(false).light);

  standIn("bin", "VireoVideoLite");
  auto client = platform::ChildProcess::start(dir_.file("bin/VireoVideoLite"), {"VireoVideoLite"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([] { return ServerControl::processRunning("VireoVideoLite.exe"); }));
  EXPECT_FALSE(servers.stopVRLSrv());
  EXPECT_EQ(warnings_, QStringList{QString::fromUtf8(
                           "Ошибка: Закройте окна Вирео Видео Лайт перед закрытием сервера")});

  store_->removeValue(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath");
  EXPECT_FALSE(servers.startVRLSrv());
}

TEST_F(ServerControlTest, NoStartWithoutDoStartMissingStayRed) {
  ServerControl servers = control();
  const ServerControl::States states = servers.checkState(false);
  EXPECT_FALSE(states.web || states.exportService || states.light || states.stream);
  EXPECT_TRUE(record().isEmpty());
  servers.stopProgram("clip_export_server.exe");  // not running: only logged
  store_->removeKey(std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver");
  EXPECT_FALSE(servers.startHTTPSrv(true));
}

}  // namespace
