// The launcher's window as the operator uses it: its buttons pressed with
// QTest, its boxes answered (tests/support/message_boxes.h).
#include "desktop/launcher/main_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QtTest/QTest>
#include <filesystem>
#include <fstream>

#include "desktop/launcher/server_control_fixture.h"
#include "platform/process.h"
#include "tests/support/message_boxes.h"

namespace {

using launcher_test::eventually;
using test_support::MessageBoxAnswers;

class LauncherWindow : public launcher_test::ServerControlTest {
 protected:
  std::unique_ptr<MainWindow> open() {
    QApplication::setQuitOnLastWindowClosed(false);  // no event loop to end here
    auto window = std::make_unique<MainWindow>(config());
    window->show();
    return window;
  }

  static void press(MainWindow& window, const char* button) {
    QPushButton* target = window.findChild<QPushButton*>(button);
    ASSERT_NE(target, nullptr) << button;
    QTest::mouseClick(target, Qt::LeftButton);
  }

  static QString state(MainWindow& window, const char* label) {
    return window.findChild<QLabel*>(label)->text();
  }
};

const QString kRunning = QString::fromUtf8(" Запущен ");
const QString kStopped = QString::fromUtf8(" Не запущен ");

TEST_F(LauncherWindow, EachButtonStopsAndStartsItsServer) {
  // The configurator: a script that records its start.
  const std::string configurator = dir_.file("bin/CameraSheetTool");
  std::ofstream(configurator)
      << "#!/bin/sh\necho \"CameraSheetTool start\" >> \"$VELMO_STANDIN_RECORD\"\n";
  std::filesystem::permissions(configurator, std::filesystem::perms::owner_all);
  auto window = open();
  for (const char* label : {"lbHttpState", "lbRtspState", "lbVRLState", "lbArcState"}) {
    EXPECT_EQ(state(*window, label), kRunning) << label;
  }
  struct Case {
    const char* button;
    const char* label;
    const char* stopRecord;
  } cases[] = {
      {"btStartService", "lbHttpState", "http_standin SIGTERM"},
      {"pbStrtRTSP", "lbRtspState", "stream_server SIGINT"},
      {"pbVRLStart", "lbVRLState", "core_server CloseApplication KMTR"},
      {"pbArcStart", "lbArcState", "clip_export_server SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    const QString program = QString::fromLatin1(c.stopRecord).section(' ', 0, 0);
    press(*window, c.button);
    EXPECT_TRUE(
        eventually([&] { return record(program).contains(QString::fromLatin1(c.stopRecord)); }));
    // The console programs get their Ctrl+C; the refresh may come first.
    ASSERT_TRUE(eventually([&] {
      window->checkState();
      return state(*window, c.label) == kStopped;
    }));
    press(*window, c.button);
    EXPECT_EQ(state(*window, c.label), kRunning);
    // A started program records its start a moment after it runs.
    EXPECT_TRUE(eventually([&] { return record(program).filter(" start").size() == 2; }));
  }
  press(*window, "btConfigSet");  // returns once the configurator has ended
  EXPECT_EQ(record("CameraSheetTool"), QStringList{"CameraSheetTool start"});
}

TEST_F(LauncherWindow, TheThreadsBoxFeedsTheExportServiceStart) {
  auto window = open();
  press(*window, "pbArcStart");
  ASSERT_TRUE(eventually([&] { return !ServerControl::processRunning("clip_export_server.exe"); }));
  window->checkState();
  QComboBox* threads = window->findChild<QComboBox*>("cmbThreads");
  threads->setCurrentIndex(threads->count() - 1);  // the machine's number of threads
  press(*window, "pbArcStart");
  ASSERT_TRUE(
      eventually([this] { return record("clip_export_server").filter(" argv ").size() == 2; }));
  const QStringList starts = record("clip_export_server").filter(" argv ");
  EXPECT_FALSE(starts[0].contains("--threads"));
  EXPECT_TRUE(starts[1].endsWith("|--threads|" + QString::number(QThread::idealThreadCount())))
      << starts[1].toStdString();
}

TEST_F(LauncherWindow, TheCloseQuestionCancelsKeepsOrStops) {
  struct Case {
    const char* name;
    QMessageBox::StandardButton answer;
    bool closed;
    QStringList stops;
  } cases[] = {
      {"cancel", QMessageBox::Cancel, false, {}},
      {"no", QMessageBox::No, true, {}},
      {"yes", QMessageBox::Yes, true, {"stream_server SIGINT", "clip_export_server SIGINT"}},
  };
  auto window = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->show();
    MessageBoxAnswers boxes({c.answer});
    press(*window, "btClose");
    EXPECT_EQ(
        boxes.seen(),
        QStringList{QString::fromUtf8("Закрытие: Остановить серверные приложения при выходе?")});
    EXPECT_EQ(window->isVisible(), !c.closed);
    EXPECT_TRUE(eventually([&] { return record().filter("SIGINT").size() >= c.stops.size(); }));
    EXPECT_EQ(record().filter("SIGINT"), c.stops);
  }
  // The other servers run on.
  EXPECT_TRUE(ServerControl::processRunning("core_server.exe"));
  EXPECT_EQ(state(*window, "lbHttpState"), kRunning);
}

TEST_F(LauncherWindow, LightServerStopUnderOperatorClientWarns) {
  auto window = open();
  standIn("bin", "VireoVideoLite");
  auto client = platform::ChildProcess::start(dir_.file("bin/VireoVideoLite"), {"VireoVideoLite"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([] { return ServerControl::processRunning("VireoVideoLite.exe"); }));
  MessageBoxAnswers boxes;
  press(*window, "pbVRLStart");
  EXPECT_EQ(boxes.seen(), QStringList{QString::fromUtf8(
                              "Ошибка: Закройте окна Вирео Видео Лайт перед закрытием сервера")});
  EXPECT_EQ(state(*window, "lbVRLState"), kRunning);
}

TEST_F(LauncherWindow, AStartButtonWhoseServerIsMissingSaysWhy) {
  for (const char* name : {"clip_export_server", "stream_server"}) {
    std::filesystem::remove(dir_.file(std::string("bin/") + name));
  }
  store_->removeKey(std::wstring(platform::LocalServiceManager::kServicesKey) +
                    L"\\Velmo_Http_Sserver");
  store_->removeValue(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath");
  std::unique_ptr<MainWindow> window;
  {
    MessageBoxAnswers none;  // the start when the window opens shows nothing
    window = open();
    EXPECT_TRUE(none.seen().isEmpty());
  }
  const QString bin = QString::fromStdString(dir_.file("bin"));
  struct Case {
    const char* button;
    QString box;
  } cases[] = {
      {"btStartService", "HTTP Сервер не запущен.\nСлужба Velmo_Http_Sserver не найдена"},
      {"pbStrtRTSP", "RTSP Сервер не запущен.\nНе удалось запустить " + bin +
                         "/stream_server: No such file or directory"},
      {"pbVRLStart",
       "Вирео Видео Сервер не запущен.\nНе задана папка установки Вирео Видео Лайт (InstallPath)"},
      {"pbArcStart", "Сервер экспорта не запущен.\nНе удалось запустить " + bin +
                         "/clip_export_server: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    MessageBoxAnswers boxes;
    press(*window, c.button);
    EXPECT_EQ(boxes.seen(), QStringList{QString::fromUtf8("Ошибка: ") + c.box});
  }
}

}  // namespace
