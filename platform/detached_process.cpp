#include "platform/detached_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "platform/spawn_setup.h"

namespace platform {
namespace {

// Waits for the child's end; reports it, while the child is still a zombie
// that holds its pid, then reaps it.
void reap(pid_t pid, const std::function<void(uint32_t, const ProcessExit&)>& onEnd) {
  if (onEnd) {
    if (const std::optional<ProcessExit> exit = childExit(static_cast<uint32_t>(pid), true)) {
      onEnd(static_cast<uint32_t>(pid), *exit);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

uint32_t startDetached(const DetachedStart& start) {
  SpawnSetup setup;
  setup.setWorkingFolder(start.workingFolder);
  setup.setQuiet(true);
  setup.setErrorFile(start.errorFile);
  setup.setNewSession(true);
  if (!start.environment.empty()) {
    setup.setEnvironment(SpawnSetup::environmentWith(start.environment));
  }
  pid_t pid = 0;
  const int rc = setup.spawn(start.path, start.argv, &pid);
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  std::thread(reap, pid, start.onEnd).detach();
  return static_cast<uint32_t>(pid);
}

}  // namespace platform
