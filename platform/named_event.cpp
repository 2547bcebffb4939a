#include "platform/named_event.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

#include "platform/text.h"

namespace platform {

std::string posixObjectName(const std::wstring& name) {
  std::string result = "/" + wideToUtf8(name);
  for (size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/') result[i] = '_';
  }
  return result;
}

NamedEvent::NamedEvent(sem_t* sem, std::string name, bool owner)
    : sem_(sem), name_(std::move(name)), owner_(owner) {}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::wstring& name) {
  std::string posixName = posixObjectName(name);
  sem_t* sem = sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, std::move(posixName), true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::wstring& name) {
  std::string posixName = posixObjectName(name);
  sem_t* sem = sem_open(posixName.c_str(), 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, std::move(posixName), false));
}

bool NamedEvent::remove(const std::wstring& name) {
  return sem_unlink(posixObjectName(name).c_str()) == 0;
}

NamedEvent::~NamedEvent() {
  const int saved = errno;
  sem_close(sem_);
  if (owner_) sem_unlink(name_.c_str());
  errno = saved;
}

bool NamedEvent::set() {
  // A semaphore counts; an event is only set or not. The one setter of a
  // hand-over never races with itself, so a test before the post keeps the
  // count at one.
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0) return false;
  if (value > 0) return true;
  return sem_post(sem_) == 0;
}

NamedEvent::WaitResult NamedEvent::wait(uint32_t timeoutMs) {
  int rc;
  if (timeoutMs == kInfiniteWait) {
    do {
      rc = sem_wait(sem_);
    } while (rc != 0 && errno == EINTR);
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    do {
      rc = sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return WaitResult::kSignalled;
  return errno == ETIMEDOUT ? WaitResult::kTimedOut : WaitResult::kFailed;
}

}  // namespace platform
