// ProcessEndWatch: tells the launcher at once when a server it started has
// ended, through the event loop (a process file descriptor, pidfd, that
// becomes readable when the process ends), without polling.
//
// REQUIRES: a QCoreApplication; lives on the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <cstdint>
#include <memory>

class QSocketNotifier;

class ProcessEndWatch : public QObject {
  Q_OBJECT

 public:
  explicit ProcessEndWatch(uint32_t pid, QObject* parent = nullptr);
  ~ProcessEndWatch() override;
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

  // False when the process could not be watched (it has already gone, or
  // the system lacks process file descriptors).
  bool isValid() const { return fd_ >= 0; }
  uint32_t pid() const { return pid_; }
  // How long the process has run: from its start, as the system counts it,
  // to now (to its end, once ended() came); from the watch's start when the
  // system does not say.
  qint64 ranMs() const;

 signals:
  // Once, when the process has ended.
  void ended();

 private:
  uint32_t pid_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  QElapsedTimer since_;
  qint64 ranBeforeWatchMs_ = 0;  // of the process when the watch began
  qint64 endedAfterMs_ = -1;     // of the watch when the end was seen
};
