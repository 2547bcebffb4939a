#include "desktop/launcher/process_end_watch.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

// From its start time in /proc/<pid>/stat (clock ticks since boot).
qint64 ProcessEndWatch::runningMs(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const size_t name = stat.rfind(')');  // the name may hold spaces and brackets
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  // After the name: state (field 3) ... starttime (field 22).
  for (int i = 3; i < 22 && fields >> field;) ++i;
  unsigned long long startTicks = 0;
  if (!(fields >> startTicks)) return 0;
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const qint64 nowMs = static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const qint64 startMs = static_cast<qint64>(startTicks) * 1000 / ::sysconf(_SC_CLK_TCK);
  return std::max<qint64>(0, nowMs - startMs);
}

ProcessEndWatch::ProcessEndWatch(uint32_t pid, QObject* parent) : QObject(parent), pid_(pid) {
  since_.start();
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd_ < 0) return;
  // Counted from the process's own start, not from the watch's.
  ranBeforeWatchMs_ = runningMs(pid);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    notifier_->setEnabled(false);
    endedAfterMs_ = since_.elapsed();
    emit ended();
  });
}

ProcessEndWatch::~ProcessEndWatch() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

qint64 ProcessEndWatch::ranMs() const {
  return ranBeforeWatchMs_ + (endedAfterMs_ >= 0 ? endedAfterMs_ : since_.elapsed());
}
