/*
 * Reports a process's end through the event loop: the constructor takes a descriptor that turns
 * readable when the process ends and watches it; the handler stamps the end time once, and ranMs
 * adds the run time from before the watch.
 */
#include "desktop/launcher/process_end_watch.h"

#include <unistd.h>

#include <QSocketNotifier>

#include "platform/process.h"
#include "platform/process_info.h"

ProcessEndWatch::ProcessEndWatch(uint32_t pid, QObject* parent) : QObject(parent), pid_(pid) {
  since_.start();
  fd_ = platform::processEndDescriptor(pid);
  if (fd_ < 0) return;
  // Counted from the process's own start, not from the watch's.
  ranBeforeWatchMs_ = platform::processRunningMs(pid);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    // The descriptor stays readable after the end, so without this, activated would fire again and
    // ended() would repeat.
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
