// Starting a program that outlives its starter: the stand-in for WinExec
// with SW_HIDE and QProcess::startDetached on Windows.
//
// The program starts without a shell, from an argument list, in a session
// and process group of its own (so a Ctrl+C aimed at it, console_ctrl.h,
// reaches it and whatever it starts, and nothing of the starter's), with
// standard input, output and error on /dev/null, as a program with a hidden
// console. The starter keeps no handle: a thread of the starter reaps the
// child when it ends, so it never stays behind as a zombie, and can report
// how it ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

struct DetachedStart {
  std::string path;               // the program file
  std::vector<std::string> argv;  // argv[0] included
  std::string workingFolder;      // the caller's when empty
  // "NAME=value" entries added to (or replacing in) the caller's
  // environment: how a secret reaches the program without standing on its
  // command line, which every user can read in /proc.
  std::vector<std::string> environment;
  // Standard error into this file (created or emptied, mode 0600) instead
  // of /dev/null, when not empty.
  std::string errorFile;
  // When set, called on the reaping thread once the program has ended, with
  // its pid and how it ended, before it is reaped: its pid is given to no
  // other process until the call returns. The call may come after the
  // starter's objects are gone (or never, when the starter ends first), so
  // it owns everything it uses.
  std::function<void(uint32_t pid, const ProcessExit& exit)> onEnd;
};

// The child's process id, or 0 with errno set when it cannot be started
// (not found, not executable, no such folder, ...).
uint32_t startDetached(const DetachedStart& start);

}  // namespace platform
