// The fixture of the launcher's tests (ServerControl and the window).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/launcher/server_control.h"
#include "platform/process_lookup.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace launcher_test {

inline const std::wstring kKey = L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR";
inline const char* kServers[] = {"clip_export_server", "stream_server",  "core_server",
                                 "http_standin",       "capture_driver", "VireoVideoLite"};

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

// Runs the program's own event loop, as main does, until its last window
// has closed: 0, or 2 when that takes a minute (a hang).
inline int runUntilTheWindowCloses() {
  QApplication::setQuitOnLastWindowClosed(true);
  QTimer hang;
  hang.setSingleShot(true);
  QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  hang.start(60000);
  const int result = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(false);
  return result;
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
    for (const char* name : {"clip_export_server", "stream_server", "http_standin"})
      standIn("bin", name);
    standIn("vvl", "core_server");
    store_->set(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath",
                platform::regString(wide(dir_.file("vvl"))));
    store_->set(std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver",
                L"ImagePath", platform::regString(wide(dir_.file("bin/http_standin"))));
    setenv("VELMO_STANDIN_RECORD", dir_.file("record").c_str(), 1);
    lightPort_ = test_support::unusedLoopbackPort();
    ASSERT_NE(lightPort_, 0);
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

  ServerControl::Config config() {
    ServerControl::Config config;
    config.programFolder = QString::fromStdString(dir_.file("bin"));
    config.lightServerPort = lightPort_;
    config.lightServerTimeoutMs = lightTimeoutMs_;
    config.store = store_.get();
    config.services = services_.get();
    config.pause = [this](int ms) {
      if (!pauseUntil_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 300)));
        return;
      }
      // Until the event a case waits for, however loaded the machine; the
      // window keeps answering meanwhile.
      QElapsedTimer clock;
      clock.start();
      while (!pauseUntil_() && clock.elapsed() < 60000) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
      }
    };
    return config;
  }

  ServerControl control() {
    ServerControl::Config withWarnings = config();
    withWarnings.warn = [this](const QString& title, const QString& text) {
      warnings_ << title + ": " + text;
    };
    return ServerControl(withWarnings);
  }

  void standIn(const char* folder, const char* name) {
    const std::string target = dir_.file(std::string(folder) + "/" + name);
    std::filesystem::copy_file(VELMO_BUILD_DIR_DEFAULT "/tests/server_standin", target);
  }

  // The lines the stand-ins recorded, optionally only those of one program.
  QStringList record(const QString& program = QString()) const {
    QStringList lines;
    for (const QString& line :
         QString::fromStdString(test_support::readFile(dir_.file("record"))).split('\n')) {
      if (!line.isEmpty() && (program.isEmpty() || line.startsWith(program + " "))) lines << line;
    }
    return lines;
  }

  static std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
  }

  test_support::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
  std::unique_ptr<platform::LocalServiceManager> services_;
  int lightPort_ = 0;
  int lightTimeoutMs_ = 5000;
  // When set, a pause of the control lasts until it is true, not a time.
  std::function<bool()> pauseUntil_;
  QStringList warnings_;
};

}  // namespace launcher_test
