#include "platform/signal_safe_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int link;  // the read end of the guardian link; -1 for none
  volatile int error;
};

constexpr char kGuardianName[] = "child-guardian";
constexpr int kGuardianLinkFd = 3;

// The child's stack: it runs only from clone to execve.
alignas(64) char g_childStack[32 * 1024];

// Runs in the child, in the caller's memory: only system calls, no
// sanitizer bookkeeping.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* raw) {
  auto* start = static_cast<ChildStart*>(raw);
  // The kernel's own call: the C library's refuses the signals it keeps
  // for itself (32 and 33), which a starter such as make leaves ignored.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } fallback{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    syscall(SYS_rt_sigaction, sig, &fallback, nullptr, sizeof fallback.mask);
  }
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  // The guardian link as descriptor kGuardianLinkFd, the only one kept.
  unsigned firstClosed = 3;
  if (start->link >= 0) {
    if (start->link == kGuardianLinkFd || dup2(start->link, kGuardianLinkFd) == kGuardianLinkFd) {
      firstClosed = kGuardianLinkFd + 1;
    }
    fcntl(kGuardianLinkFd, F_SETFD, 0);
  }
  syscall(SYS_close_range, firstClosed, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(start->path, start->argv, start->envp);
  start->error = errno;
  _exit(127);
}

// Closes every descriptor but `a` and `b`.
__attribute__((no_sanitize("address", "undefined"))) void closeAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(a < b ? a : b);
  const unsigned high = static_cast<unsigned>(a < b ? b : a);
  if (low > 0) syscall(SYS_close_range, 0u, low - 1, 0u);
  if (high > low + 1) syscall(SYS_close_range, low + 1, high - 1, 0u);
  syscall(SYS_close_range, high + 1, ~0u, 0u);
}

// The guardian: a copy of the caller made by fork, with one thread and every
// signal blocked, named kGuardianName from its start. It keeps nothing of
// the caller but the child's pidfd and the link's write end, waits until
// the child ends or the deadline comes, and kills the child at the
// deadline. The caller's end does not end the child: a child that works
// for the caller (a dump writer that finds its crashed process killed)
// still does its own clean-up, within the deadline. System calls only, no
// sanitizer bookkeeping.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void guard(int pidfd, int link,
                                                                             int64_t deadlineNs) {
  // Keeps the pidfd, and the write end of the link, which ends with it.
  closeAllBut(pidfd, link >= 0 ? link : pidfd);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadlineNs - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    if (left <= 0) break;
    pollfd ended{pidfd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
    if (ppoll(&ended, 1, &timeout, nullptr) > 0) _exit(0);
  }
  // A stopped child too: SIGKILL ends it, and the kernel lets whatever it
  // traced run on.
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
  _exit(0);
}

// Forks the guardian of the child behind `pidfd`: the raw system call, so
// that none of the C library's fork handlers (which take locks) runs.
// Its id, or -1 with errno set.
pid_t startGuardian(int pidfd, int link, int64_t deadlineNs) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  // The child takes its name from this thread, which has it for the moment
  // of the fork only.
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  prctl(PR_SET_NAME, kGuardianName, 0, 0, 0);
  const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0L);
  if (pid == 0) guard(pidfd, link, deadlineNs);
  const int error = errno;
  prctl(PR_SET_NAME, name, 0, 0, 0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return static_cast<pid_t>(pid);
}

// Ends and reaps the guardian; nothing when there is none.
void endGuardian(SignalSafeChild* child) {
  if (child->link >= 0) close(child->link);
  child->link = -1;
  if (child->guardian < 0) return;
  kill(child->guardian, SIGKILL);
  int status = 0;
  while (wait4(child->guardian, &status, __WALL, nullptr) < 0 && errno == EINTR) {
  }
  child->guardian = -1;
}

}  // namespace

void endWhenGuardianEnds() {
  if (std::getenv(kGuardianLinkVariable) == nullptr) return;
  unsetenv(kGuardianLinkVariable);
  struct stat link {};
  if (fstat(kGuardianLinkFd, &link) != 0 || !S_ISFIFO(link.st_mode)) return;
  fcntl(kGuardianLinkFd, F_SETFD, FD_CLOEXEC);
  // The pipe signals its readers when its last writer closes it. SIGKILL
  // in place of SIGIO: a stopped process (SIGSTOP, a debugger) keeps any
  // other signal pending and would hold what it traces for good.
  fcntl(kGuardianLinkFd, F_SETOWN, getpid());
  fcntl(kGuardianLinkFd, F_SETSIG, SIGKILL);
  fcntl(kGuardianLinkFd, F_SETFL, fcntl(kGuardianLinkFd, F_GETFL) | O_ASYNC | O_NONBLOCK);
  pollfd gone{kGuardianLinkFd, POLLIN, 0};
  if (poll(&gone, 1, 0) > 0 && (gone.revents & POLLHUP) != 0) kill(getpid(), SIGKILL);
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool startChild(const char* path, char* const* argv, char* const* envp, int64_t deadlineNs,
                SignalSafeChild* child) {
  // The guardian link: the child gets the read end, the guardian the write
  // end. Without descriptors for it the child runs unlinked.
  int link[2] = {-1, -1};
  if (deadlineNs != 0 && pipe2(link, O_CLOEXEC) != 0) link[0] = link[1] = -1;
  ChildStart start{path, argv, envp, link[0], 0};
  // No handler of the caller may run in the child before its dispositions
  // are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const int pid = clone(childMain, g_childStack + sizeof g_childStack,
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int error = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (link[0] >= 0) close(link[0]);
  if (pid < 0 || start.error != 0) {
    if (pid >= 0) {
      int status = 0;
      while (wait4(pid, &status, __WALL, nullptr) < 0 && errno == EINTR) {
      }
      close(pidfd);
    }
    if (link[1] >= 0) close(link[1]);
    errno = pid < 0 ? error : start.error;
    return false;
  }
  child->pid = pid;
  child->pidfd = pidfd;
  if (deadlineNs != 0) {
    child->guardian = startGuardian(pidfd, link[1], deadlineNs);
    if (child->guardian < 0) {
      // The caller keeps the link until the child is reaped.
      child->guardianError = errno;
      child->link = link[1];
    } else if (link[1] >= 0) {
      close(link[1]);
    }
  }
  return true;
}

ChildWait waitForChild(SignalSafeChild* child, int64_t deadlineNs, int* status) {
  for (;;) {
    const int64_t left = deadlineNs - monotonicNanoseconds();
    if (left <= 0) return ChildWait::kTimedOut;
    pollfd ended{child->pidfd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
    const int rc = ppoll(&ended, 1, &timeout, nullptr);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) return ChildWait::kFailed;
  }
  pid_t reaped;
  do {
    reaped = wait4(child->pid, status, __WALL, nullptr);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child->pid) return ChildWait::kFailed;
  close(child->pidfd);
  endGuardian(child);
  *child = SignalSafeChild();
  return ChildWait::kEnded;
}

void killChild(SignalSafeChild* child) {
  if (child->pid < 0) return;
  // Through the pidfd, which names this child even once its id is free.
  syscall(SYS_pidfd_send_signal, child->pidfd, SIGKILL, nullptr, 0u);
  int status = 0;
  while (wait4(child->pid, &status, __WALL, nullptr) < 0 && errno == EINTR) {
  }
  close(child->pidfd);
  endGuardian(child);
  *child = SignalSafeChild();
}

}  // namespace platform
