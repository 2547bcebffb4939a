// The launcher's window as the operator uses it: its buttons pressed with
// QTest, its boxes answered (tests/support/message_boxes.h).
#include "desktop/launcher/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>
#include <QDate>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/common/settings_key.h"
#include "desktop/launcher/server_control_fixture.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/desktop/closing_peer.h"
#include "tests/support/answer_watch.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/message_boxes.h"
#include "tests/support/xmlrpc_standin.h"

namespace {

using launcher_test::eventually;

// Whether a window paints while it waits: every 50 ms, once `waiting()`
// holds, it notes whether `disabled()` holds and asks `row` for a repaint;
// once that repaint is done it calls `release()`, which ends the wait.
class RepaintWhileWaiting : public QObject {
 public:
  RepaintWhileWaiting(QWidget* row, std::function<bool()> waiting, std::function<bool()> disabled,
                      std::function<void()> release)
      : row_(row) {
    row->installEventFilter(this);
    QObject::connect(&probe_, &QTimer::timeout,
                     [this, waiting = std::move(waiting), disabled = std::move(disabled),
                      release = std::move(release)] {
                       if (asked_ < 0 && waiting()) {
                         sawDisabled_ = disabled();
                         asked_ = paints_;
                         row_->update();
                       } else if (repainted()) {
                         release();
                       }
                     });
    probe_.start(50);
  }
  // For the next wait.
  void reset() {
    asked_ = -1;
    sawDisabled_ = false;
  }
  bool sawDisabled() const { return sawDisabled_; }
  bool repainted() const { return asked_ >= 0 && paints_ > asked_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints_;
    return false;
  }

 private:
  QWidget* row_;
  QTimer probe_;
  int paints_ = 0;
  int asked_ = -1;  // the paint count when the repaint was asked for
  bool sawDisabled_ = false;
};
using test_support::MessageBoxAnswers;
using test_support::XmlRpcStandIn;

class LauncherWindow : public launcher_test::ServerControlTest {
 protected:
  // Shown, once the start when it opens is over.
  std::unique_ptr<MainWindow> open() {
    QApplication::setQuitOnLastWindowClosed(false);  // no event loop to end here
    auto window = std::make_unique<MainWindow>(config());
    window->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->startedAtOpen(); }, 60000));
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

// Pressed with the keyboard, each button keeps the focus through its stop
// and its start: Space presses it again, Tab goes on from it.
TEST_F(LauncherWindow, AButtonPressedWithTheKeyboardKeepsTheFocus) {
  auto window = open();
  struct Case {
    const char* button;
    const char* label;
    const char* next;  // the button Tab leads to
  } cases[] = {
      {"btStartService", "lbHttpState", "pbStrtRTSP"},
      {"pbStrtRTSP", "lbRtspState", "pbVRLStart"},
      {"pbArcStart", "lbArcState", "cmbThreads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    auto* button = window->findChild<QPushButton*>(c.button);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(window->focusWidget(), button);
    QTest::keyClick(window->focusWidget(), Qt::Key_Space);  // the stop
    ASSERT_TRUE(eventually([&] {
      window->checkState();
      return state(*window, c.label) == kStopped;
    }));
    ASSERT_EQ(window->focusWidget(), button);
    QTest::keyClick(window->focusWidget(), Qt::Key_Space);  // the start
    EXPECT_EQ(state(*window, c.label), kRunning);
    ASSERT_EQ(window->focusWidget(), button);
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget()->objectName(), QString::fromLatin1(c.next));
  }
}

// The export service that one window started ends soon after: when another
// window's stop asked for that end (an orderly exit, code 0), the starting
// window shows no box; the same end without a stop asked through a window
// is a failure it reports.
TEST_F(LauncherWindow, AnExportServiceEndThatAnotherWindowAskedForIsNoFailure) {
  struct Case {
    const char* name;
    bool byWindow;         // else Ctrl+C from here
    const char* boxStart;  // nullptr: no box
  } cases[] = {
      {"stopped by another window", true, nullptr},
      {"Ctrl+C that no window sent", false, "Ошибка: Сервер экспорта завершился с кодом 0 через "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBoxAnswers boxes;
    auto starter = open();
    ASSERT_EQ(state(*starter, "lbArcState"), kRunning);
    const uint32_t pid = platform::processIdByModuleName(L"clip_export_server.exe");
    ASSERT_NE(pid, 0u);
    if (c.byWindow) {
      auto other = open();
      ASSERT_EQ(state(*other, "lbArcState"), kRunning);
      press(*other, "pbArcStart");
    } else {
      ::kill(static_cast<pid_t>(pid), SIGINT);
    }
    // The starting window's watch sees the end, and tells what it tells.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state(*starter, "lbArcState") == kStopped; }, 20000));
    EXPECT_TRUE(record("clip_export_server").contains("clip_export_server SIGINT"));
    if (c.boxStart == nullptr) {
      EXPECT_EQ(boxes.seen(), QStringList());
    } else {
      ASSERT_EQ(boxes.seen().size(), 1) << boxes.seen().join("|").toStdString();
      EXPECT_TRUE(boxes.seen()[0].startsWith(QString::fromUtf8(c.boxStart)))
          << boxes.seen()[0].toStdString();
    }
    ASSERT_TRUE(
        eventually([] { return !ServerControl::processRunning("clip_export_server.exe"); }));
  }
}

// While the configurator runs, the window takes no input but keeps
// painting: a repaint asked for meanwhile is done.
TEST_F(LauncherWindow, TheWindowKeepsPaintingWhileTheConfiguratorRuns) {
  const std::string release = dir_.file("release");
  const std::string configurator = dir_.file("bin/CameraSheetTool");
  // It ends when released, or after a minute: a window that never paints
  // gets its press back then, and fails.
  std::ofstream(configurator) << "#!/bin/sh\necho \"CameraSheetTool start\" >> "
                                 "\"$VELMO_STANDIN_RECORD\"\nfor i in $(seq 1200); do [ -e '"
                              << release << "' ] && break; sleep 0.05; done\n";
  std::filesystem::permissions(configurator, std::filesystem::perms::owner_all);
  auto window = open();
  RepaintWhileWaiting probe(
      window->findChild<QLabel*>("lbHttpState"),
      [&] { return !record("CameraSheetTool").isEmpty(); },  // started
      [&] { return !window->isEnabled(); }, [&] { std::ofstream(release) << "done\n"; });
  press(*window, "btConfigSet");
  EXPECT_TRUE(probe.sawDisabled());
  EXPECT_TRUE(probe.repainted()) << "no repaint while the configurator ran";
  EXPECT_TRUE(window->isEnabled());
}

// While the web service's start is pending (at open and from its button),
// the rows and buttons are disabled and the window keeps painting: a
// repaint asked for meanwhile is done before the start is let go on.
TEST_F(LauncherWindow, TheWindowKeepsPaintingWhileTheWebServiceStarts) {
  const std::string release = dir_.file("release");
  const std::string pidFile = dir_.file("slow.pid");
  const std::wstring service =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  // Pending until released (or a minute has passed), then running.
  store_->set(service, L"ImagePath",
              platform::regString(wide("/bin/dash -c \"for i in $(seq 1200); do [ -e '" + release +
                                       "' ] && break; sleep 0.05; done; echo $$ > '" + pidFile +
                                       "'; while :; do sleep 1; done\"")));
  store_->set(service, L"PidFile", platform::regString(wide(pidFile)));
  store_->set(service, L"WaitHint", platform::regDword(10000));
  QApplication::setQuitOnLastWindowClosed(false);
  auto window = std::make_unique<MainWindow>(config());
  RepaintWhileWaiting probe(
      window->findChild<QLabel*>("lbHttpState"),
      [&] {
        platform::ServiceStatus status;
        return services_->queryStatus(L"Velmo_Http_Sserver", &status) &&
               status.currentState == platform::kServiceStartPending;
      },
      [&] { return !window->findChild<QWidget*>("rows")->isEnabled(); },
      [&] { std::ofstream(release) << "done\n"; });
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->startedAtOpen(); }, 60000));
  EXPECT_TRUE(probe.sawDisabled());
  EXPECT_TRUE(probe.repainted()) << "no repaint while the start at open waited";
  EXPECT_EQ(state(*window, "lbHttpState"), kRunning);
  EXPECT_TRUE(window->findChild<QWidget*>("rows")->isEnabled());

  press(*window, "btStartService");  // stops it
  ASSERT_TRUE(eventually([&] {
    window->checkState();
    return state(*window, "lbHttpState") == kStopped;
  }));
  std::filesystem::remove(release);
  probe.reset();
  press(*window, "btStartService");
  EXPECT_TRUE(probe.sawDisabled());
  EXPECT_TRUE(probe.repainted()) << "no repaint while the button's start waited";
  EXPECT_EQ(state(*window, "lbHttpState"), kRunning);
  EXPECT_TRUE(window->findChild<QWidget*>("rows")->isEnabled());
}

// The window is on the screen before the start when it opens, whose
// outcome then arrives in the rows.
TEST_F(LauncherWindow, TheWindowShowsBeforeTheServersStart) {
  QApplication::setQuitOnLastWindowClosed(false);
  ServerControl::Config watched = config();
  std::unique_ptr<MainWindow> window;
  bool paused = false;
  bool exposedAtFirstPause = false;
  watched.pause = [&, pause = watched.pause](int ms) {
    if (!paused) exposedAtFirstPause = window->windowHandle()->isExposed();
    paused = true;
    pause(ms);
  };
  window = std::make_unique<MainWindow>(watched);
  EXPECT_TRUE(record().isEmpty());
  EXPECT_EQ(state(*window, "lbHttpState"), kStopped);
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->startedAtOpen(); }, 60000));
  EXPECT_TRUE(exposedAtFirstPause);
  for (const char* label : {"lbHttpState", "lbRtspState", "lbVRLState", "lbArcState"}) {
    EXPECT_EQ(state(*window, label), kRunning) << label;
  }
}

// While a start or stop runs, the rows are disabled; the states stay
// readable: their text keeps its white on green and on red.
TEST_F(LauncherWindow, TheStatesStayReadableWhileDisabled) {
  std::filesystem::remove(dir_.file("bin/stream_server"));
  auto window = open();
  ASSERT_EQ(state(*window, "lbRtspState"), kStopped);
  ASSERT_EQ(state(*window, "lbHttpState"), kRunning);
  window->centralWidget()->setEnabled(false);
  for (const char* label : {"lbHttpState", "lbRtspState"}) {
    SCOPED_TRACE(label);
    const QImage shot = window->findChild<QLabel*>(label)->grab().toImage();
    int white = 0;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) white += shot.pixel(x, y) == qRgb(255, 255, 255);
    }
    EXPECT_GT(white, 0);
  }
  window->centralWidget()->setEnabled(true);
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

// The close question's buttons answer their keys (Alt and the underlined
// letter), as the configurator's boxes do.
TEST_F(LauncherWindow, TheCloseQuestionAnswersItsKeys) {
  struct Case {
    const char* name;
    int key;  // the letter's Qt key
    bool closed;
    QStringList stops;
  } cases[] = {
      {"Alt+О: cancel", 0x41E, false, {}},
      {"Alt+Н: no", 0x41D, true, {}},
      {"Alt+Д: yes", 0x414, true, {"stream_server SIGINT", "clip_export_server SIGINT"}},
  };
  auto window = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->show();
    QStringList texts;
    QTimer typist;
    QObject::connect(&typist, &QTimer::timeout, [&] {
      // Keys go to the active window: typed once the box is it.
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !texts.isEmpty() || QApplication::activeWindow() != box) return;
      for (QAbstractButton* button : box->buttons()) texts << button->text();
      // A Cyrillic letter has no ASCII form: the event carries its text.
      const QString letter(QChar(c.key));
      for (const auto action : {QTest::Press, QTest::Release}) {
        QTest::sendKeyEvent(action, box, static_cast<Qt::Key>(c.key), letter, Qt::AltModifier);
      }
    });
    typist.start(20);
    QTimer hang;  // a question that takes no key is answered, and fails
    hang.setSingleShot(true);
    QObject::connect(&hang, &QTimer::timeout, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    });
    hang.start(20000);
    press(*window, "btClose");
    EXPECT_TRUE(hang.isActive()) << "the key was not taken";
    texts.sort();
    EXPECT_EQ(texts, (QStringList{QString::fromUtf8("&Да"), QString::fromUtf8("&Нет"),
                                  QString::fromUtf8("&Отмена")}));
    EXPECT_EQ(window->isVisible(), !c.closed);
    EXPECT_TRUE(eventually([&] { return record().filter("SIGINT").size() >= c.stops.size(); }));
    EXPECT_EQ(record().filter("SIGINT"), c.stops);
  }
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
      {"btStartService", "HTTP Сервер не запущен.\nСлужба Velmo_Http_Sserver не найдена."},
      {"pbStrtRTSP", "RTSP Сервер не запущен.\nНе удалось запустить " + bin +
                         "/stream_server: нет такого файла или папки (No such file or directory)."},
      {"pbVRLStart",
       "Вирео Видео Сервер не запущен.\nНе задана папка установки Вирео Видео Лайт (InstallPath)."},
      {"pbArcStart", "Сервер экспорта не запущен.\nНе удалось запустить " + bin +
                         "/clip_export_server: нет такого файла или папки (No such file or "
                         "directory)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    MessageBoxAnswers boxes;
    press(*window, c.button);
    EXPECT_EQ(boxes.seen(), QStringList{QString::fromUtf8("Ошибка: ") + c.box});
  }
}

// A damaged settings file reads as the defaults: the servers start with
// them, and then a box names the file.
TEST_F(LauncherWindow, ADamagedSettingsFileIsNamedOnceTheServersHaveStarted) {
  const QString file = SettingsKey(*store_).file();
  std::filesystem::create_directories(std::filesystem::path(file.toStdString()).parent_path());
  std::ofstream(file.toStdString()) << "not a values file\n";
  MessageBoxAnswers boxes;
  auto window = open();
  EXPECT_EQ(boxes.seen(),
            QStringList{QString::fromUtf8("Ошибка: Сохранённые настройки повреждены: файл %1 не "
                                          "является файлом настроек. Серверы запускаются со "
                                          "значениями по умолчанию; сохранение в окне «Настроить» "
                                          "заменит этот файл.")
                            .arg(file)});
  for (const char* label : {"lbHttpState", "lbRtspState", "lbVRLState", "lbArcState"}) {
    EXPECT_EQ(state(*window, label), kRunning) << label;
  }
  EXPECT_EQ(state(*window, "lbConfigState"), QString::fromUtf8(" Не задана "));
}

// A light server's answer to CloseApplication that cannot be read, or that
// is not a whole answer: the box says which, with the parser's reason in
// Russian, and the row stays.
TEST_F(LauncherWindow, ALightServerStopWhoseAnswerCannotBeReadSaysWhy) {
  const std::string half = "<?xml version=\"1.0\"?><methodResponse><params>";
  struct Case {
    const char* name;
    std::string body;
    QString why;  // %1: the server
    XmlRpcStandIn::Length length = XmlRpcStandIn::Length::kAnnounced;
    std::string status = "200 OK";
    bool closes = false;  // takes the call and closes without an answer
  } cases[] = {
      {"not XML-RPC", "<html><body>busy</body></html>",
       QString::fromUtf8("Не удалось прочитать ответ сервера %1 на вызов CloseApplication: это "
                         "не ответ XML-RPC.")},
      {"mismatched tags",
       "<?xml version=\"1.0\"?><methodResponse><params></param></params></methodResponse>",
       QString::fromUtf8("Не удалось прочитать ответ сервера %1 на вызов CloseApplication: "
                         "открывающий тег не совпадает с закрывающим (строка 1).")},
      {"HTTP 503", "<html><body>busy</body></html>",
       QString::fromUtf8("Сервер %1 ответил на вызов CloseApplication кодом HTTP 503 Service "
                         "Unavailable."),
       XmlRpcStandIn::Length::kAnnounced, "503 Service Unavailable"},
      {"broken off half-way", half,
       QString::fromUtf8("Ответ сервера %1 на вызов CloseApplication оборвался после %2 из "
                         "объявленных %3 байт.")
           .replace("%2", QString::number(half.size()))
           .replace("%3", QString::number(2 * half.size())),
       XmlRpcStandIn::Length::kCutHalfWay},
      {"closed without an answer", "",
       QString::fromUtf8("Сервер %1 закрыл соединение, не ответив на вызов CloseApplication."),
       XmlRpcStandIn::Length::kAnnounced, "200 OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<XmlRpcStandIn> answering;
    std::unique_ptr<desktop_test::ClosingPeer> closing;
    if (c.closes) {
      closing = std::make_unique<desktop_test::ClosingPeer>();
      lightPort_ = closing->port();
    } else {
      answering = std::make_unique<XmlRpcStandIn>(c.body, c.length, nullptr, c.status);
      lightPort_ = answering->port();
    }
    auto window = open();
    MessageBoxAnswers boxes;
    press(*window, "pbVRLStart");
    EXPECT_EQ(boxes.seen().join("|").toStdString(),
              (QString::fromUtf8("Ошибка: Вирео Видео Сервер не остановлен.\n") +
               QString(c.why).replace("%1", "127.0.0.1:" + QString::number(lightPort_)))
                  .toStdString());
    EXPECT_EQ(state(*window, "lbVRLState"), kRunning);
  }
}

// A start or stop that fails says so in a box, and the row shows what
// runs. A case whose time is what it checks (a wait it must not wait out)
// has a bound; the window keeps answering while a call waits (a freeze as
// long as the whole wait is caught; how long a freeze may be is a figure
// of tests/bench).
TEST_F(LauncherWindow, FailedStartsAndStopsSayWhyInTime) {
  test_support::LoopbackPeer silentLightServer;  // accepts, never answers
  lightPort_ = silentLightServer.port();
  lightTimeoutMs_ = 3000;
  auto window = open();
  const QString bin = QString::fromStdString(dir_.file("bin"));
  std::unique_ptr<platform::ChildProcess> copy;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* button;
    const char* label;
    QString box;
    QString state;
    int withinMs;      // 0: not timed
    int longestGapMs;  // 0: not checked
  };
  const Case cases[] = {
      {"failed start beside a same-name copy",
       [&] {
         // The service's own copy stops; another copy of the same program
         // from the same folder runs on; the service's starter then fails.
         press(*window, "btStartService");
         ASSERT_TRUE(eventually([&] {
           window->checkState();
           return state(*window, "lbHttpState") == kStopped;
         }));
         copy = platform::ChildProcess::start(dir_.file("bin/http_standin"), {"http_standin"});
         ASSERT_NE(copy, nullptr);
         const std::wstring service =
             std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
         store_->set(service, L"PidFile", platform::regString(wide(dir_.file("httpd.pid"))));
         setenv("VELMO_STANDIN_FAIL", "http_standin", 1);
         pauseUntil_ = [this] {
           return services_->lastStartEnd(L"Velmo_Http_Sserver").has_value();
         };
       },
       "btStartService", "lbHttpState",
       QString::fromUtf8("HTTP Сервер не запущен.\nСлужба Velmo_Http_Sserver не запустилась: её "
                         "программа завершилась с кодом 1 сразу после запуска. Последняя строка "
                         "её вывода: «http_standin: cannot start»."),
       // Not the 30 s of the service's wait hint.
       kStopped, 20000, 0},
      {"stop that gets no answer", [] {}, "pbVRLStart", "lbVRLState",
       QString::fromUtf8("Вирео Видео Сервер не остановлен.\nСервер 127.0.0.1:%1 не ответил на "
                         "вызов CloseApplication за 3 с.")
           .arg(silentLightServer.port()),
       kRunning, 30000, 3000},
      {"port taken",
       [&] {
         press(*window, "pbArcStart");
         ASSERT_TRUE(eventually([&] {
           window->checkState();
           return state(*window, "lbArcState") == kStopped;
         }));
         setenv("VELMO_STANDIN_FAIL", "clip_export_server", 1);
         setenv("VELMO_LOG_ROOT", dir_.file("logs").c_str(), 1);
         // The check after the start's pause finds the program ended: on a
         // loaded machine its failure may take longer than the pause.
         pauseUntil_ = [] { return !ServerControl::processRunning("clip_export_server.exe"); };
       },
       "pbArcStart", "lbArcState",
       QString::fromUtf8("Сервер экспорта не запущен.\nПрограмма %1/clip_export_server "
                         "завершилась с кодом 1 сразу после запуска.\nПоследние строки его "
                         "журнала:\n"
                         "1 @ wmain @ started\n"
                         "1 @ wmain @ cannot listen on 127.0.0.1:30300")
           .arg(bin),
       kStopped, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    test_support::AnswerWatch watch;
    MessageBoxAnswers boxes;
    press(*window, c.button);
    pauseUntil_ = nullptr;
    if (c.withinMs != 0) {
      EXPECT_LT(watch.elapsedMs(), c.withinMs);
    }
    if (c.longestGapMs != 0) {
      EXPECT_LT(watch.longestGapMs(), c.longestGapMs) << "the window stopped answering";
    }
    unsetenv("VELMO_STANDIN_FAIL");
    unsetenv("VELMO_LOG_ROOT");
    EXPECT_EQ(boxes.seen().join("|").toStdString(),
              (QString::fromUtf8("Ошибка: ") + c.box).toStdString());
    EXPECT_EQ(state(*window, c.label), c.state);
  }
}

// An export service that ends a moment after a start that looked good
// turns its row red and says in a box how it ended and how long it ran,
// counted from its own start: at once after a button's start, and once the
// start at open is over when it ended during that start's later steps.
TEST_F(LauncherWindow, AnExportServiceThatEndsSoonAfterItsStartSaysHow) {
  const QString logFolder = QString::fromStdString(dir_.file("logs/clip_export_server/")) +
                            QDate::currentDate().toString("yyyy-MM-dd");
  struct Case {
    const char* name;
    bool atOpen;           // else from its button
    bool killed;           // SIGKILL from here, else it fails after 1.5 s
    QString how;           // a regular expression
    QString log;
  } cases[] = {
      {"button, exits", false, false, QString::fromUtf8("завершился с кодом 1"),
       QString::fromUtf8("Последние строки его журнала:\n1 @ wmain @ started\n"
                         "1 @ wmain @ cannot listen on 127.0.0.1:30300")},
      {"start at open, exits during its later steps", true, false,
       QString::fromUtf8("завершился с кодом 1"),
       QString::fromUtf8("Последние строки его журнала:\n1 @ wmain @ started\n"
                         "1 @ wmain @ cannot listen on 127.0.0.1:30300")},
      {"button, killed", false, true, QString::fromUtf8("прерван сигналом 9 \\(SIGKILL\\)"),
       QString::fromUtf8("Его журнала нет в %1.")
           .arg(logFolder)},
  };
  setenv("VELMO_LOG_ROOT", dir_.file("logs").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failing = [&c] {
      if (c.killed) return;
      setenv("VELMO_STANDIN_FAIL", "clip_export_server", 1);
      setenv("VELMO_STANDIN_FAIL_AFTER_MS", "1500", 1);
    };
    const auto exportEnded = [] {
      return !ServerControl::processRunning("clip_export_server.exe");
    };
    ServerControl::Config slowStart = config();
    // The RTSP server's start waits until the export service has ended:
    // the start at open outlasts it, however loaded the machine.
    slowStart.pause = [&, pause = slowStart.pause](int ms) {
      pause(ms);
      while (ms == 2000 && c.atOpen && !exportEnded()) QTest::qWait(20);
    };
    if (c.atOpen) failing();
    MessageBoxAnswers boxes;
    QApplication::setQuitOnLastWindowClosed(false);
    auto window = std::make_unique<MainWindow>(slowStart);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->startedAtOpen(); }, 60000));
    if (!c.atOpen) {
      EXPECT_TRUE(boxes.seen().isEmpty());
      press(*window, "pbArcStart");
      ASSERT_TRUE(eventually([&] {
        window->checkState();
        return state(*window, "lbArcState") == kStopped;
      }));
      failing();
      press(*window, "pbArcStart");
      EXPECT_EQ(state(*window, "lbArcState"), kRunning);  // alive at the check
      if (c.killed) {
        const uint32_t pid = platform::processIdByModuleName(L"clip_export_server.exe");
        ASSERT_NE(pid, 0u);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.seen().isEmpty(); }, 20000));
    unsetenv("VELMO_STANDIN_FAIL");
    unsetenv("VELMO_STANDIN_FAIL_AFTER_MS");
    ASSERT_EQ(boxes.seen().size(), 1) << boxes.seen().join("|").toStdString();
    const QString box = boxes.seen()[0];
    const QRegularExpressionMatch seconds =
        QRegularExpression(QString::fromUtf8("^Ошибка: Сервер экспорта %1 через (\\d+,\\d) с после "
                                             "запуска\\.\n")
                               .arg(c.how))
            .match(box);
    ASSERT_TRUE(seconds.hasMatch()) << box.toStdString();
    if (!c.killed) {
      // It ran its 1.5 s, however long the start pass around it took.
      EXPECT_GE(QLocale(QLocale::Russian).toDouble(seconds.captured(1)), 1.5) << box.toStdString();
      EXPECT_LT(QLocale(QLocale::Russian).toDouble(seconds.captured(1)), 10.0) << box.toStdString();
    }
    EXPECT_TRUE(box.endsWith(" с после запуска.\n" + c.log)) << box.toStdString();
    EXPECT_EQ(state(*window, "lbArcState"), kStopped);
  }
  unsetenv("VELMO_LOG_ROOT");
}

// Posts a close of `window` when its first exposure comes, before the
// window itself hears of that exposure (filters installed later go first).
class CloseOnExposure : public QObject {
 public:
  explicit CloseOnExposure(QWidget* window) : window_(window) {
    window->windowHandle()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      watched->removeEventFilter(this);
      QMetaObject::invokeMethod(window_, "close", Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QWidget* window_;
};

// A close that comes during the start at open (during the export service's
// start, the second step; or once the window is on the screen, before the
// first step) waits for the step under way: no later server starts, the
// question is asked, «Да» stops what runs of the RTSP server and the export
// service, «Нет» leaves it, and the window closes for good. «Закрыть»,
// usable meanwhile, closes the same way.
TEST_F(LauncherWindow, ACloseDuringTheStartAtOpenEndsItThenAsks) {
  struct Case {
    const char* name;
    QMessageBox::StandardButton answer;
    QStringList stops;
    bool exportRuns;
    bool byButton = false;  // «Закрыть», else the window manager's close
    bool beforeFirstStep = false;
  } cases[] = {
      {"yes", QMessageBox::Yes, {"clip_export_server SIGINT"}, false},
      {"no", QMessageBox::No, {}, true},
      {"yes by «Закрыть»", QMessageBox::Yes, {"clip_export_server SIGINT"}, false, true},
      {"no, before the first step", QMessageBox::No, {}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MainWindow> window;
    ServerControl::Config closing = config();
    closing.pause = [&, pause = closing.pause](int ms) {
      // The export service's pause: the window manager's close comes.
      if (ms == 500 && c.byButton) {
        QTimer::singleShot(0, window.get(), [&] { press(*window, "btClose"); });
      } else if (ms == 500 && !c.beforeFirstStep) {
        QMetaObject::invokeMethod(window.get(), "close", Qt::QueuedConnection);
      }
      pause(ms);
    };
    MessageBoxAnswers boxes({c.answer});
    window = std::make_unique<MainWindow>(closing);
    window->show();
    std::unique_ptr<CloseOnExposure> early;
    if (c.beforeFirstStep) early = std::make_unique<CloseOnExposure>(window.get());
    EXPECT_EQ(launcher_test::runUntilTheWindowCloses(), 0);
    EXPECT_TRUE(window->startedAtOpen());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(
        boxes.seen(),
        QStringList{QString::fromUtf8("Закрытие: Остановить серверные приложения при выходе?")});
    EXPECT_TRUE(eventually([&] { return record().filter("SIGINT").size() >= c.stops.size(); }));
    EXPECT_EQ(record().filter("SIGINT"), c.stops);
    // The start at open is over: what it did not start stays stopped.
    const QStringList starts = c.beforeFirstStep
                                   ? QStringList()
                                   : QStringList{"http_standin start", "clip_export_server start"};
    EXPECT_TRUE(eventually([&] { return record().filter(" start").size() >= starts.size(); }));
    EXPECT_EQ(record().filter(" start"), starts);
    EXPECT_FALSE(ServerControl::processRunning("core_server.exe"));
    EXPECT_FALSE(ServerControl::processRunning("stream_server.exe"));
    EXPECT_EQ(ServerControl::processRunning("clip_export_server.exe"), c.exportRuns);
    window.reset();
    TearDown();
    std::filesystem::remove(dir_.file("record"));
  }
}

// Two ServiceDecks opened one after the other (a double click on its icon):
// the second one's start at open finds the first one's web start under way
// (4 s) and waits for it; it never ends it. The web service then runs, its
// program started once, and still runs once both windows' starts are over.
TEST_F(LauncherWindow, ASecondServiceDeckWaitsForTheFirstOnesWebStart) {
  const std::string starts = dir_.file("web-starts");
  const std::string pidFile = dir_.file("web.pid");
  const std::wstring service =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  store_->set(service, L"ImagePath",
              platform::regString(wide("/bin/dash -c \"echo start >> '" + starts +
                                       "'; sleep 4; echo $$ > '" + pidFile +
                                       "'; while :; do sleep 1; done\"")));
  store_->set(service, L"PidFile", platform::regString(wide(pidFile)));
  store_->set(service, L"WaitHint", platform::regDword(20000));
  const std::string program = dir_.file("bin/ServiceDeck");
  std::filesystem::copy_file(VELMO_BUILD_DIR_DEFAULT "/bin/ServiceDeck", program);
  setenv("VELMO_REGISTRY_ROOT", dir_.file("registry").c_str(), 1);
  const auto webState = [this] {
    platform::ServiceStatus status;
    return services_->queryStatus(L"Velmo_Http_Sserver", &status) ? status.currentState : 0;
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  auto first = platform::ChildProcess::start(program, {program}, dir_.path().string());
  ASSERT_NE(first, nullptr);
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return webState() == platform::kServiceStartPending; }));
  auto second = platform::ChildProcess::start(program, {program}, dir_.path().string());
  ASSERT_NE(second, nullptr);
  unsetenv("VELMO_REGISTRY_ROOT");
  EXPECT_TRUE(waitFor([&] { return webState() == platform::kServiceRunning; }));
  // Both windows' web steps are over by then: 4 s of the start, a poll
  // (2 s) and the second's pause of 1 s.
  std::this_thread::sleep_until(opened + std::chrono::seconds(15));
  EXPECT_EQ(webState(), platform::kServiceRunning);
  EXPECT_EQ(test_support::readFile(starts), "start\n");
  for (auto* deck : {first.get(), second.get()}) {
    EXPECT_EQ(::kill(deck->pid(), 0), 0) << "a ServiceDeck ended";
    ::kill(deck->pid(), SIGKILL);
    deck->wait();
  }
  platform::ServiceStatus after;
  services_->stopService(L"Velmo_Http_Sserver", &after);
  EXPECT_TRUE(waitFor([&] { return webState() == platform::kServiceStopped; }));
}

}  // namespace
