// Finding a running program by its module name: the stand-in for
// EnumProcesses, OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) and
// GetModuleBaseNameW on a process's first module.
//
// The module name of a process is the base name of its executable
// (/proc/<pid>/exe, see process_info.h), not `comm`, which the kernel cuts
// to 15 characters. ".exe" at the end of a name is dropped on both sides, so
// "stream_server.exe" finds a running "stream_server". Names compare
// exactly, letter case included. A process whose executable cannot be read
// (another user's, a zombie, a kernel thread) has no name and never matches.
//
// Thread-safety: any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The base name of the process's executable, ".exe" not dropped; empty when
// it cannot be read.
std::wstring processModuleName(uint32_t pid);

// The lowest process id whose module name equals `name`; 0 when none does.
uint32_t processIdByModuleName(const std::wstring& name);

// As above, but only a copy of the program that lies in `folder` (symbolic
// links in `folder` resolved) and, where the process's real user id can be
// read (/proc/<pid>/status), is run by `userId`: a program of that name
// elsewhere on the machine, or another user's, is not found.
uint32_t processIdByModuleName(const std::wstring& name, const std::wstring& folder,
                               uint32_t userId);

}  // namespace platform
