#include "export_server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace exporting {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop)
    : onStop_(std::move(onStop)), thread_([this] { watch(); }) {}

StopSignalWatcher::~StopSignalWatcher() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
  }
  // Wakes the sigwait; a thread already past it leaves the signal pending
  // on itself, where it goes with the thread.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignalWatcher::watch() {
  const sigset_t set = stop_set();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closing_) return;
  }
  onStop_();
}

}  // namespace exporting
