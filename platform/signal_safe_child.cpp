#include "platform/signal_safe_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  volatile int error;
};

constexpr char kGuardianName[] = "child-guardian";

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
  syscall(SYS_close_range, 3u, ~0u, 0u);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(start->path, start->argv, start->envp);
  start->error = errno;
  _exit(127);
}

// The guardian: a copy of the caller made by fork, with one thread and every
// signal blocked, named kGuardianName from its start. It keeps nothing of the caller but
// the child's pidfd and one of the caller's process, waits until the child
// ends, the caller's process ends or the deadline comes, and kills the
// child in the last two cases (nobody waits for it any more). System calls
// only, no sanitizer bookkeeping.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void guard(int pidfd,
                                                                             int64_t deadlineNs,
                                                                             pid_t caller) {
  if (pidfd > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(pidfd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(pidfd + 1), ~0u, 0u);
  // The caller's process, not the thread that forked this one: a forked
  // process is its creating thread's child, and PR_SET_PDEATHSIG would fire
  // when that thread ends. Opened before the parent is checked, so that it
  // names the caller and no process that took its id later.
  const int maker = static_cast<int>(syscall(SYS_pidfd_open, caller, 0u));
  if (maker < 0 || getppid() != caller) {
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
    _exit(0);
  }
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadlineNs - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    if (left <= 0) break;
    pollfd ended[2] = {{pidfd, POLLIN, 0}, {maker, POLLIN, 0}};
    const timespec timeout{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
    if (ppoll(ended, 2, &timeout, nullptr) > 0) {
      if (ended[0].revents != 0) _exit(0);
      if (ended[1].revents != 0) break;
    }
  }
  // A stopped child too: SIGKILL ends it, and the kernel lets whatever it
  // traced run on.
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
  _exit(0);
}

// Forks the guardian of the child behind `pidfd`: the raw system call, so
// that none of the C library's fork handlers (which take locks) runs.
// Its id, or -1 with errno set.
pid_t startGuardian(int pidfd, int64_t deadlineNs) {
  const pid_t caller = getpid();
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
  if (pid == 0) guard(pidfd, deadlineNs, caller);
  const int error = errno;
  prctl(PR_SET_NAME, name, 0, 0, 0);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return static_cast<pid_t>(pid);
}

// Ends and reaps the guardian; nothing when there is none.
void endGuardian(SignalSafeChild* child) {
  if (child->guardian < 0) return;
  kill(child->guardian, SIGKILL);
  int status = 0;
  while (wait4(child->guardian, &status, __WALL, nullptr) < 0 && errno == EINTR) {
  }
  child->guardian = -1;
}

}  // namespace

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool startChild(const char* path, char* const* argv, char* const* envp, int64_t deadlineNs,
                SignalSafeChild* child) {
  ChildStart start{path, argv, envp, 0};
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
  if (pid < 0) {
    errno = error;
    return false;
  }
  if (start.error != 0) {
    int status = 0;
    while (wait4(pid, &status, __WALL, nullptr) < 0 && errno == EINTR) {
    }
    close(pidfd);
    errno = start.error;
    return false;
  }
  child->pid = pid;
  child->pidfd = pidfd;
  if (deadlineNs != 0) {
    child->guardian = startGuardian(pidfd, deadlineNs);
    if (child->guardian < 0) child->guardianError = errno;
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
