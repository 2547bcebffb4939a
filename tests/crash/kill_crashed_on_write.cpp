// Preloaded into crashing_program by the crash test (LD_PRELOAD), and so
// into the dump writer it starts: in `vrdump`, the first pwrite() of the
// dump kills the writer's parent, the crashed process that the writer holds
// stopped, with SIGKILL (as a supervisor's stop or the OOM killer would in
// the middle of the hand-over), waits until a thread of it has ended (so
// that whatever watches the process's end has seen it by then), and then
// writes on. KILL_CRASHED_AT in the environment moves the kill:
//   dump-named     right after the dump file has taken its name (rename or
//                  renameat), the dump whole;
//   before-attach  just before the writer's first ptrace call, its attach
//                  to the process, which then waits until the process has
//                  ended;
//   writer-once-named  the writer kills itself instead, right after the
//                  dump file has taken its name.
// Other programs run as usual.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_killed{false};

bool killAt(const char* moment) {
  const char* at = std::getenv("KILL_CRASHED_AT");
  return std::strcmp(at != nullptr ? at : "first-write", moment) == 0;
}

bool inWriter() { return std::strcmp(program_invocation_short_name, "vrdump") == 0; }

void killTheCrashedProcessOnce() {
  if (!inWriter() || g_killed.exchange(true)) return;
  kill(getppid(), SIGKILL);
  // The writer traces every thread of the process and has no child: the
  // first end reported to it is one of those threads'. Left unreaped.
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | __WALL) != 0 && errno == EINTR) {
  }
}

// Before the writer traces it: the process's end is seen through a pidfd.
void killTheCrashedProcessAndWaitForItsEnd() {
  if (!inWriter() || g_killed.exchange(true)) return;
  const pid_t parent = getppid();
  const int end = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  kill(parent, SIGKILL);
  if (end < 0) return;  // already gone
  pollfd ended{end, POLLIN, 0};
  while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  close(end);
}

// Once the dump has its name: a rename to a name ending in ".dmp".
void killOnceDumpNamed(int result, const char* to) {
  const size_t size = std::strlen(to);
  if (result != 0 || size <= 4 || std::strcmp(to + size - 4, ".dmp") != 0) return;
  if (killAt("dump-named")) killTheCrashedProcessOnce();
  if (killAt("writer-once-named") && inWriter()) raise(SIGKILL);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* data,
                                                                 size_t size, off_t offset) {
  if (killAt("first-write")) killTheCrashedProcessOnce();
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto next = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  return next(fd, data, size, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* data,
                                                                   size_t size, off_t offset) {
  if (killAt("first-write")) killTheCrashedProcessOnce();
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto next = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
  return next(fd, data, size, offset);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = next(from, to);
  killOnceDumpNamed(result, to);
  return result;
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromFolder, const char* from,
                                                                int toFolder, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static const auto next = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  const int result = next(fromFolder, from, toFolder, to);
  killOnceDumpNamed(result, to);
  return result;
}

// Declared here, not through <sys/ptrace.h>, whose declaration differs.
extern "C" __attribute__((visibility("default"))) long ptrace(int request, ...) {
  va_list arguments;
  va_start(arguments, request);
  const pid_t pid = va_arg(arguments, pid_t);
  void* address = va_arg(arguments, void*);
  void* data = va_arg(arguments, void*);
  va_end(arguments);
  if (killAt("before-attach")) killTheCrashedProcessAndWaitForItsEnd();
  using Ptrace = long (*)(int, ...);
  static const auto next = reinterpret_cast<Ptrace>(dlsym(RTLD_NEXT, "ptrace"));
  return next(request, pid, address, data);
}
