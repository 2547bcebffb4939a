#include "platform/registry_key_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace platform::registry_detail {
namespace {

// A lock file that nobody holds and that is older than this was left by a
// writer that died; QLockFile uses the same age.
constexpr int kStaleLockSeconds = 30;

std::string trimmedFileText(const char* path) {
  auto text = readWholeFile(path);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

// What QLockFile writes into its lock files, so that each side can judge
// the other's lock: pid, program, host, machine id, boot id.
std::string lockFileContents() {
  // Never destroyed, as the store that uses it.
  static const std::string& rest = *new std::string([] {
    const std::string path = wideToUtf8(currentImagePath());
    const std::string exe = path.substr(path.rfind('/') + 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string machine = trimmedFileText("/etc/machine-id");
    if (machine.empty()) machine = trimmedFileText("/var/lib/dbus/machine-id");
    return exe + "\n" + host + "\n" + machine + "\n" +
           trimmedFileText("/proc/sys/kernel/random/boot_id") + "\n";
  }());
  return std::to_string(::getpid()) + "\n" + rest;
}

int flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool isLeftOver(int fd, const struct stat& st) {
  if (std::time(nullptr) - st.st_mtime > kStaleLockSeconds) return true;
  char buffer[512] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<size_t>(n));
  const size_t pidEnd = text.find('\n');
  const size_t appEnd = pidEnd == std::string_view::npos ? pidEnd : text.find('\n', pidEnd + 1);
  const size_t hostEnd = appEnd == std::string_view::npos ? appEnd : text.find('\n', appEnd + 1);
  if (hostEnd == std::string_view::npos) return false;
  const std::string_view host = text.substr(appEnd + 1, hostEnd - appEnd - 1);
  char ourHost[256] = {};
  ::gethostname(ourHost, sizeof ourHost - 1);
  if (!host.empty() && host != ourHost) return false;
  const long pid = std::strtol(std::string(text.substr(0, pidEnd)).c_str(), nullptr, 10);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

constexpr char kLockName[] = ".values.lock";

}  // namespace

KeyLock::KeyLock(int folder, uid_t owner, gid_t group)
    : folder_(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), owner_(owner), group_(group) {}

KeyLock::~KeyLock() {
  if (fd_ >= 0) {
    // Removed while still locked, so that nobody takes it for stale.
    ::unlinkat(folder_, kLockName, 0);
    ::close(fd_);
  }
  if (folder_ >= 0) ::close(folder_);
}

bool KeyLock::acquire() {
  if (folder_ < 0) return false;
  for (;;) {
    const int fd = ::openat(folder_, kLockName,
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // A waiter may hold our new file's flock for a moment while it
      // judges it; it lets go at once.
      if ((owner_ != static_cast<uid_t>(-1) && ::fchown(fd, owner_, group_) != 0) ||
          flockRetrying(fd, LOCK_EX) != 0 || !writeAll(fd, lockFileContents())) {
        const int saved = errno;
        ::unlinkat(folder_, kLockName, 0);
        ::close(fd);
        errno = saved;
        return false;
      }
      fd_ = fd;
      return true;
    }
    if (errno != EEXIST || !waitForHolder()) return false;
  }
}

// Sleeps until the current holder lets go; true when it is worth trying
// again.
bool KeyLock::waitForHolder() {
  const int fd = ::openat(folder_, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  if (flockRetrying(fd, LOCK_EX) != 0) {
    ::close(fd);
    return false;
  }
  struct stat held, current;
  const bool stillThere = ::fstat(fd, &held) == 0 &&
                          ::fstatat(folder_, kLockName, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
                          held.st_ino == current.st_ino && held.st_dev == current.st_dev;
  if (stillThere) {
    // Nobody holds it, yet it is there: a holder between creating and
    // locking it, a QLockFile holder between closing and removing it, or
    // one that died. Only the last case is ours to clean up, and while
    // we hold its flock nobody else can remove or judge it.
    if (isLeftOver(fd, held)) {
      ::unlinkat(folder_, kLockName, 0);
    } else {
      ::close(fd);
      struct timespec pause = {0, 2 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      return true;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace platform::registry_detail
