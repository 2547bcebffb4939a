/*
 * Sends SIGINT to a process, or to the whole group it leads.
 */
#include "platform/console_ctrl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool sendCtrlC(uint32_t pid) {
  const pid_t target = static_cast<pid_t>(pid);
  if (target <= 0 || target == ::getpid()) {
    errno = EINVAL;
    return false;
  }
  const pid_t group = ::getpgid(target);
  if (group < 0) return false;
  // A group is signalled whole only when the caller is outside it.
  if (group == target && group != ::getpgrp()) return ::kill(-group, SIGINT) == 0;
  return ::kill(target, SIGINT) == 0;
}

}  // namespace platform
