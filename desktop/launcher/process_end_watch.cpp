#include "desktop/launcher/process_end_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QSocketNotifier>

ProcessEndWatch::ProcessEndWatch(uint32_t pid, QObject* parent) : QObject(parent), pid_(pid) {
  since_.start();
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    notifier_->setEnabled(false);
    emit ended();
  });
}

ProcessEndWatch::~ProcessEndWatch() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}
