// A process that takes the flock of a file and stops itself (SIGSTOP), as a
// starter stopped in a debugger does: it keeps the lock until it is killed,
// which the destructor does (and reaps it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_support {

class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls after a fork.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &locked, 1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(ready[1]);
    char locked = 'n';
    const bool told = pid_ > 0 && ::read(ready[0], &locked, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    stopped_ = told && locked == 'y' && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
               WIFSTOPPED(status);
  }
  ~StoppedLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  // Whether it holds the lock and has stopped.
  bool stopped() const { return stopped_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace test_support
