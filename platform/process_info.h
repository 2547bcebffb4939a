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
// process, a kernel thread, or a process this one may not inspect).
std::wstring processImagePath(uint32_t pid);

// The running program's own executable (processImagePath of this process,
// read through /proc/self, so it holds in a pid namespace whose /proc is
// another namespace's).
std::wstring currentImagePath();

// The parent process id from /proc/<pid>/stat; 0 when the process is not
// found.
uint32_t parentProcessId(uint32_t pid);

// Whether an executable carries a type library (LoadTypeLibEx with
// REGKIND_NONE succeeding). Executables on this system never do.
inline bool imageHasTypeLibrary(const std::wstring& /*imagePath*/) { return false; }

}  // namespace platform
