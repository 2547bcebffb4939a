// A stand-in for the dump writer that stalls once it has the crashed
// process stopped, as a writer on a full disk or a dead network mount
// would: started with the writer's command line, it takes the hand-over
// as `vrdump` does (but leaves its names to the crash handler), stops
// every thread of the crashed process under ptrace as `vrdump` does,
// begins its dump file as `vrdump` does on a file system without unnamed
// files (a named temporary file beside the dump's path, which the crash
// handler is to remove), writes the number of threads it stopped into the
// file "stopped" of its current folder, and then waits for ever; stopped
// itself (SIGSTOP, as by a debugger or a job-control stop) when the file
// "stop-self" is there, or ended by the signal whose number the file
// "end-self" holds (as by the OOM killer or by hand), or with its guardian
// killed when the file "kill-guardian" is there (with both "stop-self" and
// "kill-guardian", a child of the writer kills the guardian once the
// writer is stopped). It watches its guardian as `vrdump` does.
#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/crash_block.h"
#include "platform/named_event.h"
#include "platform/shared_memory.h"
#include "platform/signal_safe_child.h"
#include "platform/text.h"

namespace {

int stopThreadsOf(pid_t pid) {
  int stopped = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    const pid_t tid = std::atoi(entry->d_name);
    if (tid <= 0 || ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
    ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    int status = 0;
    while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) ++stopped;
  }
  closedir(dir);
  return stopped;
}

struct ProcessStat {
  std::string name;
  char state = 0;
  pid_t parent = 0;
};

// The name, state and parent of /proc/PID/stat; an empty name when the
// process is gone.
ProcessStat statOf(pid_t pid) {
  ProcessStat stat;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(file, text);
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> stat.state >> stat.parent;
  return stat;
}

// Kills the guardian of `writer`: the child of `maker` named
// "child-guardian".
void killGuardian(pid_t writer, pid_t maker) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == writer) continue;
    const ProcessStat stat = statOf(pid);
    if (stat.parent == maker && stat.name == "child-guardian") kill(pid, SIGKILL);
  }
  closedir(dir);
}

// A child that waits until this process is stopped, then kills its
// guardian and ends. It is no writer: its copy of the connection argument
// (`connection`, this process's argument text) is blanked at once, so that
// it does not show as the crashed process's writer while it ends, after
// the writer has.
void killGuardianOnceStopped(char* connection) {
  const pid_t writer = getpid();
  const pid_t maker = getppid();
  if (fork() != 0) return;
  std::memset(connection, '-', std::strlen(connection));
  for (int i = 0; i < 60000 && statOf(writer).state != 'T'; ++i) usleep(1000);
  killGuardian(writer, maker);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::endWhenGuardianEnds();
  if (argc < 2) return 2;
  const std::wstring connection = platform::utf8ToWide(argv[argc - 1]);
  std::unique_ptr<platform::NamedEvent> event =
      platform::NamedEvent::open(dumpStartEventName(connection));
  if (event == nullptr ||
      event->wait(platform::kInfiniteWait) != platform::NamedEvent::WaitResult::kSignalled) {
    return 10;
  }
  std::unique_ptr<platform::SharedMemory> memory =
      platform::SharedMemory::open(dumpParamsMemoryName(connection), false);
  std::unique_ptr<platform::SharedMemoryView> view =
      memory != nullptr ? memory->map(false) : nullptr;
  if (view == nullptr) return 11;
  const DumpParams params = readDumpParams(view->data());
  const int stopped = stopThreadsOf(static_cast<pid_t>(params.processId));
  std::ofstream(platform::wideToUtf8(params.dumpPath) + ".Xq7Zp2") << "MDMP";
  std::ofstream("stopped") << stopped << "\n";
  const bool stopSelf = access("stop-self", F_OK) == 0;
  const bool guardianKilled = access("kill-guardian", F_OK) == 0;
  if (stopSelf && guardianKilled) killGuardianOnceStopped(argv[argc - 1]);
  if (stopSelf) raise(SIGSTOP);
  int endSignal = 0;
  if (std::ifstream("end-self") >> endSignal) kill(getpid(), endSignal);
  if (guardianKilled && !stopSelf) killGuardian(getpid(), getppid());
  for (;;) pause();
}
