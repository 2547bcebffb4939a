// Starting and waiting for child processes: the stand-in for CreateProcessW,
// WaitForSingleObject on a process handle and GetExitCodeProcess.
//
// Programs start without a shell, from an argument list (a Windows command
// line is split first with commandLineToArgv, command_line.h). The child
// gets the caller's environment, the caller's current folder unless another
// is given, standard input and output on /dev/null, the caller's standard
// error, an empty signal mask and default signal dispositions; no other
// descriptor is inherited.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// How a child ended.
struct ProcessExit {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int exitCode = 0;     // 0 to 255 when exited
  int signal = 0;
};

// How a child ended, from its wait status (waitpid); async-signal-safe.
ProcessExit processExitOf(int waitStatus);

// How child `pid` of this process ended, read without reaping it (it stays
// a zombie that holds its pid until it is waited for; waitid with
// WNOWAIT): the one wait for a child's end that leaves its reaping to its
// reaper. With `block`, waits until it has ended (not on a thread that must
// keep answering: a process whose main thread has ended while others run
// ends only with its last thread); without, nullopt at once while it runs.
// Nullopt with errno ECHILD when it is no child of this process, or has been
// reaped.
std::optional<ProcessExit> childExit(uint32_t pid, bool block);

// A descriptor of process `pid` (pidfd, close-on-exec) that becomes
// readable once the process has ended, all its threads included, so that an
// event loop learns of the end without polling; -1 with errno set when the
// process has gone or the system has no process descriptors. The caller
// closes it.
int processEndDescriptor(uint32_t pid);

// GetExitCodeProcess: the exit code of a process that exited, or
// 0x80000000 | signal for one killed by a signal (a value with the top bit
// set, like the status of a crashed process on Windows), so that a killed
// child never reads as an exit code.
uint32_t processExitCode(const ProcessExit& exit);

// Finds the program a command line names, in the order CreateProcessW
// searches: a name with a "/" is taken as it is (relative to the current
// folder); a bare name is looked for in the folder of the running program,
// then in the current folder, then along PATH. Nullopt when no executable
// file is found, with errno ENOENT, or EACCES when a file of that name was
// found that cannot be run: then *unrunnable (when given) names the first
// such file, else it is made empty.
std::optional<std::string> findProgram(const std::string& name, std::string* unrunnable = nullptr);

class ChildProcess {
 public:
  // Starts `path` with `argv` (argv[0] included), in `workingFolder` when
  // one is given. Null with errno set when the program cannot be started
  // (not found, not executable, no such folder, ...).
  static std::unique_ptr<ChildProcess> start(const std::string& path,
                                             const std::vector<std::string>& argv,
                                             const std::string& workingFolder = std::string());

  // A child that was never waited for is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child ends. Nullopt with errno set when its status
  // cannot be read (for example ECHILD when someone else reaped it).
  std::optional<ProcessExit> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace platform
