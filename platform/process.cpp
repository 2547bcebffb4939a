/*
 * Starts and observes child processes. findProgram resolves a bare name through searchFolders: the
 * running program's folder, then the current folder, then PATH. It remembers the first regular
 * file that cannot be executed, to tell EACCES from ENOENT. ChildProcess::start hands the launch
 * to SpawnSetup and keeps the pid; wait reaps the child and records that, so the destructor kills
 * and reaps only a child nobody waited for. processExitOf, childExit and processExitCode turn wait
 * results into a ProcessExit and a Windows-style code.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/process_info.h"
#include "platform/spawn_setup.h"
#include "platform/text.h"

namespace platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Both tests are needed: access with X_OK also succeeds for a searchable folder, and S_ISREG
  // rules out folders and devices.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path without a slash has no folder part and gives the empty text; so does "/prog", whose
  // slash is at position 0.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> searchFolders() {
  std::vector<std::string> folders;
  const std::string self = wideToUtf8(currentImagePath());
  if (!self.empty()) folders.push_back(folderOf(self));
  folders.push_back(".");
  const char* path = std::getenv("PATH");
  // Without PATH in the environment, a fixed list of standard folders is searched.
  std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  // The loop runs while begin <= size, so the entry after a trailing colon is visited too.
  // Example: "a::b:" yields "a" and "b", and both empty entries are skipped.
  while (begin <= list.size()) {
    size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    // An empty PATH entry means the current folder, already searched.
    if (end > begin) folders.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return folders;
}

}  // namespace

ProcessExit processExitOf(int waitStatus) {
  ProcessExit exit;
  exit.exited = WIFEXITED(waitStatus);
  if (exit.exited) {
    exit.exitCode = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    exit.signal = WTERMSIG(waitStatus);
  }
  return exit;
}

std::optional<ProcessExit> childExit(uint32_t pid, bool block) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so its reaper still gets the status and the pid stays taken
  // until then.
  const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc = 0;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, a child that runs leaves si_pid 0.
  if (rc != 0 || info.si_pid != static_cast<pid_t>(pid)) return std::nullopt;
  ProcessExit exit;
  exit.exited = info.si_code == CLD_EXITED;
  (exit.exited ? exit.exitCode : exit.signal) = info.si_status;
  return exit;
}

int processEndDescriptor(uint32_t pid) {
  // pidfd_open is called through syscall directly. On a kernel without it, the call returns -1
  // with errno ENOSYS.
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

uint32_t processExitCode(const ProcessExit& exit) {
  if (exit.exited) return static_cast<uint32_t>(exit.exitCode);
  // Example: a child killed by SIGKILL (9) gives 0x80000009. Exit codes stay within 0 to 255, so
  // the two ranges never overlap.
  return 0x80000000u | static_cast<uint32_t>(exit.signal);
}

std::optional<std::string> findProgram(const std::string& name, std::string* unrunnable) {
  if (name.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  // A name with a slash is returned as given, with no check that it exists or can be run.
  if (name.find('/') != std::string::npos) return name;
  std::string firstUnrunnable;
  for (const std::string& folder : searchFolders()) {
    std::string candidate = folder + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    struct stat st {};
    // Only the first regular file that cannot be executed is kept, so *unrunnable names the
    // earliest such candidate in search order.
    if (firstUnrunnable.empty() && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      firstUnrunnable = candidate;
    }
  }
  if (unrunnable != nullptr) *unrunnable = firstUnrunnable;
  errno = firstUnrunnable.empty() ? ENOENT : EACCES;
  return std::nullopt;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path,
                                                  const std::vector<std::string>& argv,
                                                  const std::string& workingFolder) {
  SpawnSetup setup;
  setup.setWorkingFolder(workingFolder);
  pid_t pid = 0;
  const int rc = setup.spawn(path, argv, &pid);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  // A child already reaped is not signalled, since its pid may belong to another process by now.
  if (reaped_) return;
  const int saved = errno;
  // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows returns once the
  // child dies, and no zombie is left. errno is restored afterwards so that destruction leaves the
  // caller's error as it was.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  errno = saved;
}

std::optional<ProcessExit> ChildProcess::wait() {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // ECHILD means this process can no longer wait for the child. Marking it reaped stops the
    // destructor from killing a pid that may have been reused.
    if (errno == ECHILD) reaped_ = true;
    return std::nullopt;
  }
  reaped_ = true;
  return processExitOf(status);
}

}  // namespace platform
