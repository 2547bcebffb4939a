// Preloaded by the GUI freeze benchmark (LD_PRELOAD): every fsync and
// fdatasync takes VELMO_SLOW_SYNC_MS more, as on a slow disk, and is counted
// for the thread that made it (velmo_syncs_on_this_thread, looked up by the
// benchmark).
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

thread_local long syncs = 0;

void slowly() {
  ++syncs;
  const char* configured = std::getenv("VELMO_SLOW_SYNC_MS");
  const long ms = configured != nullptr ? std::atol(configured) : 0;
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long velmo_syncs_on_this_thread() { return syncs; }

__attribute__((visibility("default"))) int fsync(int fd) {
  static const SyncCall real = next("fsync");
  slowly();
  return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  slowly();
  return real(fd);
}

}  // extern "C"
