#include "platform/detached_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/spawn_setup.h"

namespace platform {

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
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<uint32_t>(pid);
}

}  // namespace platform
