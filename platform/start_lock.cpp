#include "platform/start_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/atomic_file.h"

namespace platform {
namespace {

constexpr uint32_t kRetryMs = 50;

}  // namespace

StartLock::StartLock(const std::string& path) { tryLock(path); }

StartLock::StartLock(const std::string& path, uint32_t patienceMs,
                     const std::function<void(uint32_t ms)>& pause) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  while (!tryLock(path) && error_ == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
    pause(kRetryMs);
  }
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StartLock::tryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  error_ = 0;
  return true;
}

uint32_t StartLock::holder(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return 0;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(file.st_dev), ::minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234 0 EOF"; a waiter's line has
  // "->" after the number.
  const std::optional<std::string> table = readWholeFile("/proc/locks");
  if (!table) return 0;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, where;
    uint32_t pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (fields >> advisory >> mode >> pid >> where && where == device) return pid;
  }
  return 0;
}

}  // namespace platform
