// A plug-in that carries the runtime library and its crash handler, as the
// shared libraries and plug-ins of the system do; the crash tests check what
// it exports.
#include <thread>

#include "common/crash_handler.h"

extern "C" __attribute__((visibility("default"))) int velmo_probe_entry() {
  installCrashHandler(CrashDumpSettings());
  std::thread([] {}).join();
  return 0;
}
