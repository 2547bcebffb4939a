// How this layer starts a program: posix_spawn with an argument list (no
// shell), standard input and output on /dev/null unless told otherwise, the
// caller's standard error, an empty signal mask, default signal dispositions
// and no other inherited descriptor (the stand-in for "handles not
// inherited").
//
// Thread-safety: one object per start; spawn() may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

class SpawnSetup {
 public:
  SpawnSetup() = default;

  // The child's current folder; the caller's when empty.
  void setWorkingFolder(std::string folder) { workingFolder_ = std::move(folder); }
  // The child reads its standard input from `fd` (which stays the caller's).
  void setInput(int fd) { inputFd_ = fd; }
  // Standard error on /dev/null too, as for a program without a console.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  // Standard error into this file instead (created or emptied, mode 0600).
  void setErrorFile(std::string path) { errorFile_ = std::move(path); }
  // The child leads a new session and process group (setsid).
  void setNewSession(bool newSession) { newSession_ = newSession; }
  // The child's environment; the caller's when never set. Entries are
  // "NAME=value".
  void setEnvironment(std::vector<std::string> environment);

  // Starts `path` with `argv` (argv[0] included). 0 and the child's id in
  // *pid, else the error number (glibc reports a failed exec here).
  int spawn(const std::string& path, const std::vector<std::string>& argv, pid_t* pid) const;

  // The caller's environment with `changes` ("NAME=value") put in place of
  // entries of the same name or added.
  static std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

 private:
  std::string workingFolder_;
  int inputFd_ = -1;
  bool quiet_ = false;
  std::string errorFile_;
  bool newSession_ = false;
  bool ownEnvironment_ = false;
  std::vector<std::string> environment_;
};

}  // namespace platform
