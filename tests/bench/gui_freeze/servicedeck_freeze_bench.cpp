// servicedeck_freeze_bench: ServiceDeck's longest freeze (the longest gap
// between two ticks of a 20 ms timer of its GUI thread) while the HTTP
// server's service takes N seconds to start (its wait hint 8 s):
//   at open      the start when the window opens;
//   web stop     the web button, the service running;
//   web start    the web button again: the slow start;
// and with the registry store's start lock held by a stopped process, both
// starts refused after their wait for it (3 s):
//   at open, the store busy; web start, the store busy.
// The anchor, measured in the same run, is the event loop idle. Each is
// measured `rounds` times (the longest is printed) and as a ratio to the
// anchor; the goal is under 0.5 s. The other servers' programs are missing,
// so their starts fail at once.
//
//   servicedeck_freeze_bench [--start-seconds N] [--rounds N]
//
// Exit 0 when measured, 1 on a set-up failure.
#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/common/dark_style.h"
#include "desktop/launcher/main_window.h"
#include "platform/registry.h"
#include "platform/registry_values.h"
#include "platform/service_manager.h"
#include "platform/start_lock.h"
#include "tests/support/answer_watch.h"
#include "tests/support/message_boxes.h"
#include "tests/support/stopped_lock_holder.h"

namespace {

struct Figure {
  qint64 freezeMs = 0;
  qint64 wallMs = 0;
};

void keepLongest(Figure& kept, const test_support::AnswerWatch& watch) {
  kept.freezeMs = std::max(kept.freezeMs, watch.longestGapMs());
  kept.wallMs = std::max(kept.wallMs, watch.elapsedMs());
}

void print(const char* name, const Figure& figure, qint64 anchorMs) {
  std::printf(
      "%-44s %8lld %8.2f %9lld   %s\n", name, static_cast<long long>(figure.freezeMs),
      static_cast<double>(figure.freezeMs) / static_cast<double>(std::max<qint64>(1, anchorMs)),
      static_cast<long long>(figure.wallMs), figure.freezeMs < 500 ? "ok" : "MISSED");
}

// The GUI thread idle in its event loop for `ms`: the least gap this
// machine shows.
Figure idle(int ms) {
  test_support::AnswerWatch watch;
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  Figure figure;
  keepLongest(figure, watch);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int startSeconds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--start-seconds") == 0) startSeconds = std::atoi(argv[i + 1]);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  DarkStyleResources resources;
  QApplication app(argc, argv);
  QTemporaryDir folder;
  if (!folder.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  const std::string root = folder.filePath("registry").toStdString();
  const std::string pidFile = folder.filePath("http.pid").toStdString();
  platform::RegistryStore store(root);
  platform::LocalServiceManager services(store);
  // The web service: its program starts after `startSeconds`, writes its pid
  // file and runs until stopped. The other servers' programs are missing:
  // their starts fail at once.
  const std::wstring key =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  const std::string script = "/bin/dash -c \"sleep " + std::to_string(startSeconds) +
                             "; echo $$ > '" + pidFile + "'; while :; do sleep 1; done\"";
  store.set(key, L"ImagePath", platform::regString(std::wstring(script.begin(), script.end())));
  store.set(key, L"PidFile", platform::regString(std::wstring(pidFile.begin(), pidFile.end())));
  store.set(key, L"WaitHint", platform::regDword(8000));
  ServerControl::Config config;
  config.programFolder = folder.filePath("bin");
  config.store = &store;
  config.services = &services;
  config.warn = [](const QString&, const QString&) {};
  QApplication::setQuitOnLastWindowClosed(false);

  // Stopped at the end of each round, and on a failure.
  const auto stopWeb = [&] {
    platform::ServiceStatus status;
    services.stopService(L"Velmo_Http_Sserver", &status);
    for (int i = 0; i < 100 && services.queryStatus(L"Velmo_Http_Sserver", &status) &&
                    status.currentState != platform::kServiceStopped;
         ++i) {
      idle(50);
    }
  };
  Figure atOpen, stop, start;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    auto window = std::make_unique<MainWindow>(config);
    QPushButton* web = window->findChild<QPushButton*>(QStringLiteral("btStartService"));
    {
      test_support::AnswerWatch watch;
      window->show();
      while (!window->startedAtOpen()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      keepLongest(atOpen, watch);
    }
    const auto webRuns = [&] {
      platform::ServiceStatus status;
      return services.queryStatus(L"Velmo_Http_Sserver", &status) &&
             status.currentState == platform::kServiceRunning;
    };
    ok = ok && web != nullptr && webRuns();
    if (!ok) {
      stopWeb();
      break;
    }
    {
      test_support::AnswerWatch watch;
      web->click();
      keepLongest(stop, watch);
    }
    ok = ok && !webRuns();
    {
      test_support::AnswerWatch watch;
      web->click();
      keepLongest(start, watch);
    }
    ok = ok && webRuns();
    stopWeb();
  }
  // The store busy: another process holds its start lock and is stopped.
  Figure busyAtOpen, busyStart;
  if (ok) {
    const std::string lock = platform::StartLock::storeLockFile(store.root());
    const test_support::StoppedLockHolder holder(lock);
    const test_support::MessageBoxAnswers boxes;
    auto window = std::make_unique<MainWindow>(config);
    QPushButton* web = window->findChild<QPushButton*>(QStringLiteral("btStartService"));
    ok = holder.stopped() && web != nullptr;
    if (ok) {
      test_support::AnswerWatch watch;
      window->show();
      while (!window->startedAtOpen()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      keepLongest(busyAtOpen, watch);
    }
    if (ok) {
      test_support::AnswerWatch watch;
      web->click();
      keepLongest(busyStart, watch);
    }
    ok = ok && boxes.seen().size() == 1 && boxes.seen()[0].contains(QString::fromUtf8("занято"));
  }
  if (!ok) {
    std::fprintf(stderr, "the web service did not start or stop as it should\n");
    return 1;
  }
  const Figure anchor = idle(static_cast<int>(std::min<qint64>(start.wallMs, 10000)));
  std::printf("ServiceDeck's freeze, the web service starting in %d s (wait hint 8 s): "
              "longest gap of a 20 ms timer, of %d rounds\n",
              startSeconds, rounds);
  std::printf("%-44s %8s %8s %9s   %s\n", "what", "freeze", "ratio", "wall ms", "goal < 500 ms");
  print("anchor: the event loop idle", anchor, anchor.freezeMs);
  print("start when the window opens", atOpen, anchor.freezeMs);
  print("web button: stop", stop, anchor.freezeMs);
  print("web button: start", start, anchor.freezeMs);
  print("start when the window opens, the store busy", busyAtOpen, anchor.freezeMs);
  print("web button: start, the store busy", busyStart, anchor.freezeMs);
  return 0;
}
