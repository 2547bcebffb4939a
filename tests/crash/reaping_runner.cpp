// Runs a program as a child subreaper, so that what it leaves running when
// it ends (a crashed program's dump writer and the writer's guardian)
// becomes this process's child; waits until every one of them has ended
// and writes one line per process into RECORD, in the order they ended:
// "PID NAME exited CODE" or "PID NAME killed SIGNAL" (NAME as /proc shows
// it, at most 15 characters). Ends with 0, or 1 when the program cannot
// be started.
//   reaping_runner RECORD PROGRAM [ARG...]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

std::string nameOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 1;
  const pid_t program = fork();
  if (program < 0) return 1;
  if (program == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  std::ofstream record(argv[1]);
  for (;;) {
    siginfo_t info{};
    // Not reaped yet, so that its name can still be read.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every one has ended
    }
    const pid_t pid = info.si_pid;
    record << pid << " " << nameOf(pid) << " "
           << (info.si_code == CLD_EXITED ? "exited " : "killed ") << info.si_status << std::endl;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}
