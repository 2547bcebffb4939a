// Preloaded into crashing_program by the crash test (LD_PRELOAD), and so
// into the dump writer it starts: in `vrdump`, the first pwrite() of the
// dump kills the writer's parent, the crashed process that the writer holds
// stopped, with SIGKILL (as a supervisor's stop or the OOM killer would in
// the middle of the hand-over), waits until a thread of it has ended (so
// that whatever watches the process's end has seen it by then), and then
// writes on. With KILL_CRASHED_AT=dump-named in the environment, the kill
// comes instead right after the dump file has taken its name (rename or
// renameat), the dump whole. Other programs write as usual.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_killed{false};

// Whether the kill comes once the dump has its name, not at its first write.
bool killOnceNamed() {
  const char* at = std::getenv("KILL_CRASHED_AT");
  return at != nullptr && std::strcmp(at, "dump-named") == 0;
}

void killTheCrashedProcessOnce() {
  if (std::strcmp(program_invocation_short_name, "vrdump") != 0) return;
  if (g_killed.exchange(true)) return;
  kill(getppid(), SIGKILL);
  // The writer traces every thread of the process and has no child: the
  // first end reported to it is one of those threads'. Left unreaped.
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | __WALL) != 0 && errno == EINTR) {
  }
}

// Once the dump has its name: a rename to a name ending in ".dmp".
void killOnceDumpNamed(int result, const char* to) {
  const size_t size = std::strlen(to);
  if (result == 0 && killOnceNamed() && size > 4 && std::strcmp(to + size - 4, ".dmp") == 0) {
    killTheCrashedProcessOnce();
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* data,
                                                                 size_t size, off_t offset) {
  if (!killOnceNamed()) killTheCrashedProcessOnce();
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto next = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
  return next(fd, data, size, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* data,
                                                                   size_t size, off_t offset) {
  if (!killOnceNamed()) killTheCrashedProcessOnce();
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
