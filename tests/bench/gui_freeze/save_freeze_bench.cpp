// save_freeze_bench: the configurator's freeze (the longest gap between two
// ticks of a 20 ms timer of its GUI thread) while its save writes the six
// values of the settings key, on a disk whose syncs are slow (run with
// slow_sync.so preloaded and VELMO_SLOW_SYNC_MS set). The anchor, measured
// in the same run, is one sync of a small file on the GUI thread: the
// figure is how many syncs' time the window stood still. The syncs the GUI
// thread made are printed beside it.
//
//   save_freeze_bench [--rounds N]
//
// Exit 0 when measured, 1 on a set-up failure.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/configurator/configurator_form.h"
#include "platform/registry.h"
#include "tests/support/answer_watch.h"
#include "tests/support/web_group.h"

namespace {

using SyncCount = long (*)();

struct Figure {
  qint64 freezeMs = 0;
  long syncs = 0;
};

void print(const char* name, const Figure& figure, qint64 anchorMs) {
  std::printf(
      "%-44s %8lld %8.2f %8ld\n", name, static_cast<long long>(figure.freezeMs),
      static_cast<double>(figure.freezeMs) / static_cast<double>(std::max<qint64>(1, anchorMs)),
      figure.syncs);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const auto syncsHere =
      reinterpret_cast<SyncCount>(::dlsym(RTLD_DEFAULT, "velmo_syncs_on_this_thread"));
  if (syncsHere == nullptr) {
    std::fprintf(stderr, "run with slow_sync.so preloaded\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test_support::useOwnGroupForWebServerWithoutRoot();
  QApplication app(argc, argv);
  QTemporaryDir folder;
  if (!folder.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  platform::RegistryStore store(folder.filePath("registry").toStdString());
  store.set(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR", L"InstallPath",
            platform::regString(folder.path().toStdWString()));

  Figure anchor;
  {
    const int fd = ::open(folder.filePath("probe").toLocal8Bit().constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const long before = syncsHere();
    test_support::AnswerWatch watch;
    if (fd < 0 || ::write(fd, "x", 1) != 1 || ::fsync(fd) != 0) {
      std::fprintf(stderr, "the probe file cannot be synced\n");
      return 1;
    }
    QApplication::processEvents();
    anchor = {watch.longestGapMs(), syncsHere() - before};
    ::close(fd);
  }
  Figure save;
  ConfiguratorForm form(ConfiguratorForm::Tools{}, store);
  for (int round = 0; round < rounds; ++round) {
    FormValues values;
    values.databaseAddress = QStringLiteral("10.0.0.%1").arg(round + 1);
    values.databasePort = 8087 + round;
    values.publicAddress = QStringLiteral("192.168.0.%1").arg(round + 1);
    values.publicPort = 80;  // unchanged: no port move runs
    values.login = QStringLiteral("login%1").arg(round);
    values.password = QStringLiteral("password%1").arg(round);
    QStringList problems;
    const long before = syncsHere();
    test_support::AnswerWatch watch;
    if (!form.save(values, false, &problems) || !problems.isEmpty() || form.differs(values)) {
      std::fprintf(stderr, "the save failed: %s\n", problems.join(' ').toLocal8Bit().constData());
      return 1;
    }
    QApplication::processEvents();
    save.freezeMs = std::max(save.freezeMs, watch.longestGapMs());
    save.syncs = std::max(save.syncs, syncsHere() - before);
  }
  const char* slow = std::getenv("VELMO_SLOW_SYNC_MS");
  std::printf(
      "The configurator's save of the six settings, each sync %s ms longer: longest gap "
      "of a 20 ms timer, of %d rounds\n",
      slow != nullptr ? slow : "0", rounds);
  std::printf("%-44s %8s %8s %8s\n", "what", "freeze", "ratio", "syncs");
  print("anchor: one sync on the GUI thread", anchor, anchor.freezeMs);
  print("save of the six settings", save, anchor.freezeMs);
  return 0;
}
