// A child process started and waited for from a signal handler (the crash
// hand-over, on the crashing thread), with system calls only.
//
// posix_spawn and fork take the allocator's locks, which a crashed thread may
// hold. Here the child is made with clone(CLONE_VM | CLONE_VFORK): it runs on
// a stack of its own in the caller's memory while the caller is suspended,
// sets its signals and descriptors and calls execve. It gets what
// ChildProcess gives (process.h): standard input and output on /dev/null,
// the caller's standard error, default signal dispositions, an empty signal
// mask, no other descriptor; the environment is the one handed in.
//
// The caller reaps the child through waitForChild, which waits on a pidfd
// with a deadline. A caller that ignores SIGCHLD, or another thread that
// reaps any child, would take the exit status first (waitForChild then
// fails with ECHILD).
//
// Thread-safety: one start at a time per process (the child stack is
// static). Requires Linux 5.3 (pidfd polling).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform {

struct SignalSafeChild {
  pid_t pid = -1;
  int pidfd = -1;
  pid_t guardian = -1;  // the guardian that keeps the child's deadline; -1 for none
  int guardianError = 0;  // why a child given a deadline has no guardian (errno); 0 else
  int link = -1;  // the guardian link's write end, while the caller keeps it (no guardian)
};

// Starts `path` (a path, no search) with argv and envp, both null-terminated
// and prepared beforehand. False with errno set when it cannot be started
// (the failed execve's error included).
//
// A child given a deadline (monotonicNanoseconds; 0 for none) is ended at
// the deadline by its guardian: a second child of the caller, forked
// (without the C library's fork handlers) right after the start, which
// holds nothing but the child's pidfd, waits for the child until the
// deadline and kills it then with SIGKILL. The guardian keeps the limit
// whatever the child and the caller are doing: a child stopped by SIGSTOP
// or a debugger, and a caller that the child holds stopped under ptrace
// (the kernel detaches a dead tracer's tracees). It does not end with the
// caller: a child whose caller was killed (a dump writer whose crashed
// process was) runs on to its own end, its clean-up included, and the
// deadline holds for it as before. It shows as "child-guardian"
// (PR_SET_NAME), so that it never counts as a second copy of the caller's
// program. When no guardian can be made (fork fails: no
// memory, the process limit), the child runs on without one and
// guardianError says why; the caller's own wait still ends at its
// deadline.
bool startChild(const char* path, char* const* argv, char* const* envp, int64_t deadlineNs,
                SignalSafeChild* child);

// The guardian link. A child given a deadline gets descriptor 3 as the
// read end of a pipe whose write end only its guardian holds (the caller
// holds it instead while there is no guardian), so that the child can end
// when its guardian is gone (killed by hand, or at the deadline): a
// child that may hold its caller stopped, as a dump writer does, must not
// outlive the limit's keeper. The environment entry below, added to the
// child's environment by the caller, tells the child so.
constexpr const char kGuardianLinkVariable[] = "VELMO_GUARDIAN_LINK";
constexpr const char kGuardianLinkEntry[] = "VELMO_GUARDIAN_LINK=3";

// The child's side, first thing in its main: when the environment names
// the guardian link (and removes it there), arms it, so that the kernel
// ends this process with SIGKILL as the guardian ends (the link's signal,
// F_SETSIG), also while it is stopped; a guardian already gone ends it at
// once. Nothing without the entry.
void endWhenGuardianEnds();

enum class ChildWait { kEnded, kTimedOut, kFailed };

// Waits until the child ends or the monotonic clock reaches deadlineNs
// (monotonicNanoseconds); on kEnded *status is the wait status and the
// child and its guardian are reaped. kFailed with errno set.
ChildWait waitForChild(SignalSafeChild* child, int64_t deadlineNs, int* status);

// Kills a child that did not end and reaps it, and its guardian.
void killChild(SignalSafeChild* child);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNanoseconds();

}  // namespace platform
