// A process that takes the flock of a file and stops itself (SIGSTOP), as a
// starter stopped in a debugger does: it keeps the lock until it is killed,
// which the destructor does (and reaps it). Or, as another user of the
// machine (root running the tests can be any), takes whichever of several
// files' locks it can open and take, and stops.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class StoppedLockHolder {
 public:
  // stopped() once it holds the lock of `path`.
  explicit StoppedLockHolder(const std::string& path) { start({path}, -1); }
  // As user (and group) `user`: stopped() once it has tried each path,
  // taken() says which it holds.
  StoppedLockHolder(const std::vector<std::string>& paths, int user) { start(paths, user); }
  ~StoppedLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  bool stopped() const { return stopped_; }
  const std::vector<bool>& taken() const { return taken_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  void start(const std::vector<std::string>& paths, int user) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls after a fork.
      const bool switched =
          user < 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                       ::setresuid(user, user, user) == 0);
      for (const std::string& path : paths) {
        const int fd = switched ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        const char locked =
            fd >= 0 && ::flock(fd, LOCK_EX | (user < 0 ? 0 : LOCK_NB)) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &locked, 1);
      }
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(ready[1]);
    bool told = pid_ > 0;
    for (size_t i = 0; told && i < paths.size(); ++i) {
      char locked = 'n';
      told = ::read(ready[0], &locked, 1) == 1;
      taken_.push_back(locked == 'y');
    }
    ::close(ready[0]);
    bool all = true;
    for (const bool taken : taken_) all = all && taken;
    int status = 0;
    stopped_ = told && (user >= 0 || all) && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
               WIFSTOPPED(status);
  }

  pid_t pid_ = -1;
  bool stopped_ = false;
  std::vector<bool> taken_;
};

}  // namespace test_support
