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
constexpr char kLockFolder[] = "/.locks";

// Of the store's owner, and open to nobody else.
bool ownedAsTheStore(const struct stat& item, const struct stat& store) {
  return item.st_uid == store.st_uid && (item.st_mode & 077) == 0;
}

}  // namespace

std::string StartLock::storeLockFile(const std::string& storeRoot) {
  return storeRoot + kLockFolder + "/store.lock";
}

std::string StartLock::programLockFile(const std::string& storeRoot, const std::string& program) {
  struct stat file {};
  if (::stat(program.c_str(), &file) != 0) return {};
  char name[96];
  std::snprintf(name, sizeof name, "/program-%llx-%llu.lock",
                static_cast<unsigned long long>(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  return storeRoot + kLockFolder + name;
}

StartLock::StartLock(const std::string& file) { tryLock(file); }

StartLock::StartLock(const std::string& file, uint32_t patienceMs,
                     const std::function<void(uint32_t ms)>& pause) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  while (!tryLock(file) && error_ == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
    pause(kRetryMs);
  }
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StartLock::tryLock(const std::string& file) {
  const auto failed = [this](int error) {
    error_ = error;
    return false;
  };
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return failed(ENOENT);
  const std::string folder = file.substr(0, slash);
  const std::string root = folder.substr(0, folder.rfind('/'));
  struct stat store {};
  if (::stat(root.empty() ? "/" : root.c_str(), &store) != 0) return failed(errno);
  // Made by root for a store of another user: given to that user. Made by
  // another user who may write the store's folder: not left there.
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (store.st_uid != ::geteuid() && ::chown(folder.c_str(), store.st_uid, store.st_gid) != 0) {
      ::rmdir(folder.c_str());
      return failed(EACCES);
    }
  } else if (errno != EEXIST) {
    return failed(errno);
  }
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return failed(errno == ENOTDIR || errno == ELOOP ? EACCES : errno);
  struct stat item {};
  if (::fstat(at, &item) != 0 || !ownedAsTheStore(item, store)) {
    ::close(at);
    return failed(EACCES);
  }
  const int fd =
      ::openat(at, file.c_str() + slash + 1, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int opened = errno;
  ::close(at);
  if (fd < 0) return failed(opened == ELOOP ? EACCES : opened);
  if (::fstat(fd, &item) == 0 && item.st_uid != store.st_uid) {
    (void)!::fchown(fd, store.st_uid, store.st_gid);
    ::fstat(fd, &item);
  }
  if (!S_ISREG(item.st_mode) || !ownedAsTheStore(item, store)) {
    ::close(fd);
    return failed(EACCES);
  }
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  fd_ = fd;
  error_ = 0;
  return true;
}

uint32_t StartLock::holder(const std::string& file) {
  struct stat lock {};
  if (::stat(file.c_str(), &lock) != 0) return 0;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(lock.st_dev), ::minor(lock.st_dev),
                static_cast<unsigned long long>(lock.st_ino));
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
