// RegistryWatch: inotify on the key's folder. Every write of a key's values
// ends in one rename (or, for a new file written by QSettings, one link) of
// the values file into the folder, so one such event is one change.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/registry.h"

namespace platform {

struct RegistryWatch::Impl {
  int inotifyFd = -1;
  int watchId = -1;
  int wakeFd = -1;
  std::string valuesName;
  std::atomic<bool> cancelled{false};

  std::mutex mutex;  // guards what follows; held by the waiting thread
  size_t pending = 0;
  bool keyGone = false;

  ~Impl() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Reads the queued events; false when the queue cannot be read.
  bool drain() {
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          ++pending;  // changes were lost from the queue: report one
        } else if (event->wd != watchId) {
          continue;
        } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          keyGone = true;
        } else if (event->len > 0 && valuesName == event->name) {
          ++pending;
        }
      }
    }
  }
};

RegistryWatch::RegistryWatch(RegistryStore& store, const std::wstring& key, RegView view)
    : impl_(std::make_unique<Impl>()) {
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string valuesFile = store.valuesFile(key, view);
  size_t slash = valuesFile.rfind('/');
  if (slash == std::string::npos) return;  // not a key: every wait fails
  impl_->valuesName = valuesFile.substr(slash + 1);
  impl_->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl_->inotifyFd < 0) return;
  // Watched for the whole life of the object, so that changes made between
  // two waits queue up instead of being lost.
  impl_->watchId = ::inotify_add_watch(
      impl_->inotifyFd, valuesFile.substr(0, slash).c_str(),
      IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
}

RegistryWatch::~RegistryWatch() = default;

RegistryWatch::Result RegistryWatch::wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (;;) {
    if (impl_->cancelled) return Result::kCancelled;
    if (impl_->pending > 0) {
      --impl_->pending;
      return Result::kChanged;
    }
    if (impl_->watchId < 0 || impl_->keyGone) return Result::kError;

    int pollTimeout = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollTimeout = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd fds[2] = {{impl_->inotifyFd, POLLIN, 0}, {impl_->wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, impl_->wakeFd >= 0 ? 2 : 1, pollTimeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Result::kError;
    if ((fds[0].revents & POLLIN) && !impl_->drain()) return Result::kError;
    if (ready == 0 && pollTimeout == 0) return Result::kTimedOut;
  }
}

void RegistryWatch::cancel() {
  impl_->cancelled = true;
  if (impl_->wakeFd >= 0) {
    uint64_t one = 1;
    // The counter only ever grows by one per cancel; a full counter is
    // already a wake-up.
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wakeFd, &one, sizeof one);
  }
}

}  // namespace platform
