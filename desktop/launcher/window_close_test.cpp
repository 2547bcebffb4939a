// The launcher's window on a real X display (Xvfb), closed as a window
// manager closes it: a WM_DELETE_WINDOW message from another connection to
// the display, which the window takes as the operator's input. Run under
// xvfb-run, in a PID namespace of its own (as launcher_tests).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/launcher/main_window.h"
#include "desktop/launcher/server_control_fixture.h"
#include "platform/start_lock.h"
#include "tests/support/message_boxes.h"
#include "tests/support/stopped_lock_holder.h"

namespace {

using test_support::MessageBoxAnswers;

// What a window manager sends when the operator closes a window (Alt+F4,
// the title bar's close button).
void sendWindowManagerClose(xcb_window_t window) {
  xcb_connection_t* display = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(display), 0);
  const auto atom = [display](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        display, xcb_intern_atom(display, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
  };
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom("WM_PROTOCOLS");
  message.data.data32[0] = atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(display, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  // Sent once the display has answered a request made after it.
  std::free(xcb_get_input_focus_reply(display, xcb_get_input_focus(display), nullptr));
  xcb_disconnect(display);
}

// The store's services, whose starts first call `beforeStart` on the
// thread that starts (the window's worker, while the window waits).
class WatchedServices : public platform::ServiceControlManager {
 public:
  explicit WatchedServices(platform::ServiceControlManager& real) : real_(real) {}
  std::function<void()> beforeStart;

  bool openService(const std::wstring& name) override { return real_.openService(name); }
  bool queryStatus(const std::wstring& name, platform::ServiceStatus* status) override {
    return real_.queryStatus(name, status);
  }
  bool startService(const std::wstring& name, const std::vector<std::wstring>& args,
                    platform::ServiceStart* start) override {
    if (beforeStart) beforeStart();
    return real_.startService(name, args, start);
  }
  bool stopService(const std::wstring& name, platform::ServiceStatus* status) override {
    return real_.stopService(name, status);
  }
  bool endStart(const std::wstring& name, const std::string& mark,
                platform::ServiceStatus* status) override {
    return real_.endStart(name, mark, status);
  }
  std::optional<std::vector<std::wstring>> activeDependents(const std::wstring& name) override {
    return real_.activeDependents(name);
  }
  bool createService(const std::wstring& name, const std::wstring& displayName,
                     const std::wstring& imagePath) override {
    return real_.createService(name, displayName, imagePath);
  }
  std::string lastStartErrors(const std::wstring& name) override {
    return real_.lastStartErrors(name);
  }
  std::optional<platform::ProcessExit> lastStartEnd(const std::wstring& name) override {
    return real_.lastStartEnd(name);
  }
  bool lastStartRuns(const std::wstring& name) override { return real_.lastStartRuns(name); }
  uint64_t tickCountMs() override { return real_.tickCountMs(); }
  void sleepMs(uint32_t ms) override { real_.sleepMs(ms); }

 private:
  platform::ServiceControlManager& real_;
};

// Notes, on the window's thread, that the window got a close.
class CloseSeen : public QObject {
 public:
  std::atomic<bool> seen{false};

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) seen = true;
    return false;
  }
};

class LauncherWindowClose : public launcher_test::ServerControlTest {};

// The window manager's close comes while the web service's start at open
// is under way, in its call into the service manager (the window waits
// for it on a worker); that start is let go on once the window has the
// close. Whatever the start comes to, no later server starts; the question
// comes once it is over, and «Нет» closes the window with what runs left
// running.
TEST_F(LauncherWindowClose, ACloseDuringTheWebStartAtOpenHaltsEveryLaterStep) {
  const std::filesystem::path statusKey = std::filesystem::path(store_->valuesFile(
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver\\Status"))
                                              .parent_path();
  std::unique_ptr<test_support::StoppedLockHolder> storeHolder;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    QStringList starts;  // what the stand-ins recorded
    uint32_t webState;
  } cases[] = {
      {"started", [] {}, {"http_standin start"}, platform::kServiceRunning},
      {"busy store",
       [&] {
         // Another starter holds the store's start lock for longer than a
         // start waits for it.
         const std::string lock = platform::StartLock::storeLockFile(store_->root());
         { const platform::StartLock made(lock); }
         storeHolder = std::make_unique<test_support::StoppedLockHolder>(lock);
         ASSERT_TRUE(storeHolder->stopped());
       },
       {}, platform::kServiceStopped},
      {"unrecorded store",
       [&] {
         // A file where the status key's folder goes.
         std::filesystem::remove_all(statusKey);
         std::filesystem::create_directories(statusKey.parent_path());
         std::ofstream(statusKey) << "not a key\n";
       },
       {}, platform::kServiceStopped},
      {"failed", [] { setenv("VELMO_STANDIN_FAIL", "http_standin", 1); }, {},
       platform::kServiceStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    WatchedServices services(*services_);
    ServerControl::Config config = this->config();
    config.services = &services;
    config.pause = nullptr;  // the window's own pauses, as the program has them
    MessageBoxAnswers boxes({QMessageBox::No});
    QApplication::setQuitOnLastWindowClosed(false);
    MainWindow window(config);
    CloseSeen close;
    window.installEventFilter(&close);
    window.show();
    const auto id = static_cast<xcb_window_t>(window.winId());
    services.beforeStart = [&close, id] {
      sendWindowManagerClose(id);
      for (int i = 0; i < 400 && !close.seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    EXPECT_EQ(launcher_test::runUntilTheWindowCloses(), 0);
    unsetenv("VELMO_STANDIN_FAIL");
    EXPECT_TRUE(close.seen);
    EXPECT_TRUE(window.startedAtOpen());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(
        boxes.seen(),
        QStringList{QString::fromUtf8("Закрытие: Остановить серверные приложения при выходе?")});
    EXPECT_EQ(record().filter(" start"), c.starts);
    for (const char* program : {"clip_export_server.exe", "core_server.exe", "stream_server.exe"}) {
      EXPECT_FALSE(ServerControl::processRunning(program)) << program;
    }
    platform::ServiceStatus web;
    ASSERT_TRUE(services_->queryStatus(L"Velmo_Http_Sserver", &web));
    EXPECT_EQ(web.currentState, c.webState);
    storeHolder.reset();
    if (std::filesystem::is_regular_file(statusKey)) std::filesystem::remove(statusKey);
    TearDown();
    std::filesystem::remove(dir_.file("record"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  test_support::TempDir own;
  setenv("VELMO_REGISTRY_ROOT", own.file("registry").c_str(), 1);
  setenv("VELMO_LOG_ROOT", own.file("logs").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
