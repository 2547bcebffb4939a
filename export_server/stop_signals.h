// Ctrl+C and termination requests (SIGINT, SIGTERM) handled on a thread of
// their own with sigwait, never inside a signal handler.
//
// REQUIRES: block_stop_signals is called before the process starts any
// thread, so that every thread inherits the blocked mask and only the
// watcher's sigwait takes the two signals.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace exporting {

void block_stop_signals();

class StopSignalWatcher {
 public:
  // Starts the thread; the first SIGINT or SIGTERM calls onStop on it, once.
  explicit StopSignalWatcher(std::function<void()> onStop);
  // Ends the thread; when onStop is running, waits until it has returned.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void watch();

  std::function<void()> onStop_;
  std::mutex mutex_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace exporting
