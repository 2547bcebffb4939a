// Facts about running processes: the stand-in for QueryFullProcessImageNameW,
// GetModuleFileNameW(NULL, ...), OpenProcess and the Toolhelp process
// snapshot, read from /proc.
//
// Process ids are the kernel's pids. Paths are wide text converted from the
// kernel's bytes as UTF-8 (invalid bytes replaced).
//
// Thread-safety: every call may be made from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

uint32_t currentProcessId();
// GetCurrentThreadId: the kernel's id of the calling thread (gettid).
uint32_t currentThreadId();

// Whether the process can be queried (OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION): 0 when it can, else the error code
// (ESRCH when no such process exists).
uint32_t openProcessError(uint32_t pid);

// The full path of the process's executable: the target of
// /proc/<pid>/exe, without the " (deleted)" the kernel appends once the file
// has been removed or replaced. Empty when it cannot be read (no such
// process, a kernel thread, or a process this one may not inspect: errno
// EACCES).
std::wstring processImagePath(uint32_t pid);

// The running program's own executable (processImagePath of this process,
// read through /proc/self, so it holds in a pid namespace whose /proc is
// another namespace's).
std::wstring currentImagePath();

// What /proc/<pid>/stat tells of a process (of its main thread): the one
// reader of that file.
struct ProcessStat {
  char state = 0;             // 'R', 'S', 'D', 'Z' (ended, not yet reaped), ...
  uint32_t parentId = 0;
  bool exitBegun = false;     // PF_EXITING: its main thread has begun to end
  uint64_t startTicks = 0;    // its start, in clock ticks after boot
};
// Nullopt when the process is not found (or the file cannot be read).
std::optional<ProcessStat> processStat(uint32_t pid);

// How long the process has run until now, in ms, from its start time (also
// while it has ended and is not yet reaped); 0 when that cannot be read.
int64_t processRunningMs(uint32_t pid);

// The parent process id from /proc/<pid>/stat; 0 when the process is not
// found.
uint32_t parentProcessId(uint32_t pid);

// Whether an executable carries a type library (LoadTypeLibEx with
// REGKIND_NONE succeeding). Executables on this system never do.
inline bool imageHasTypeLibrary(const std::wstring& /*imagePath*/) { return false; }

}  // namespace platform
