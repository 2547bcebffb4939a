#include "platform/program_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawn_setup.h"

namespace platform {
namespace {

// Writes everything it can; a reader that went away (EPIPE) ends the
// writing quietly. SIGPIPE is blocked on this thread meanwhile and a
// pending one is taken away, so the caller's process never sees it.
void writeInput(int fd, const std::string& input) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  size_t done = 0;
  bool broken = false;
  while (done < input.size()) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (broken) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

std::optional<ProcessExit> runWithInput(const std::string& path,
                                        const std::vector<std::string>& argv,
                                        const std::string& input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSetup setup;
  setup.setInput(fds[0]);
  pid_t pid = 0;
  const int rc = setup.spawn(path, argv, &pid);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    errno = rc;
    return std::nullopt;
  }
  writeInput(fds[1], input);
  ::close(fds[1]);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::nullopt;
  return processExitOf(status);
}

}  // namespace platform
