// Ctrl+C for a console program: the stand-in for AttachConsole,
// SetConsoleCtrlHandler(NULL, TRUE) and GenerateConsoleCtrlEvent(
// CTRL_C_EVENT, 0).
//
// Ctrl+C is SIGINT. On Windows the event reaches every process attached to
// the program's console; here it reaches the program's process group when
// the program leads one (as a program started with startDetached does), and
// the program alone otherwise, so that a program started from a shell never
// takes its shell's group with it. The sender itself is never signalled.
#pragma once

#include <cstdint>

namespace platform {

// False with errno set when the signal cannot be sent (ESRCH: no such
// process; EPERM: another user's; EINVAL: pid 0 or the caller itself).
bool sendCtrlC(uint32_t pid);

}  // namespace platform
