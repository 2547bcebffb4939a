// The crash handler's crash path (crash_handler.h): what runs on the
// crashing thread, inside its signal handler, where the crashed thread may
// hold any lock, the allocator's included. Its calls are system calls and
// async-signal-safe functions of the C library only, and it reads only what
// the installation (crash_handler.cpp, which may allocate) prepared; the
// crash path test (tests/crash/check_crash_path_calls.py) reads the calls
// of this unit and of everything it reaches and keeps it so.
#pragma once

#include <climits>
#include <cstdint>

#include "common/crash_log.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace crash_path {

// Made at installation and only read by the crash path. The texts point
// into storage that the installation owns.
struct Prepared {
  uint32_t processId = 0;
  const char* dumpFolder = "";      // empty for none
  const char* dumpPathPrefix = "";  // [folder/]appName_[versionTag_]pid_
  const char* program = "";         // the writer found (runnable or not); empty for none
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int64_t waitLimitSeconds = 0;  // the whole hand-over, every start included
  // Descriptors held open from installation on (on /dev/null) and freed
  // as the crash path begins, so that a process that has used up its
  // descriptors still has the event's (only while it is made), the
  // block's, the writer's pidfd and the guardian link's two; -1 for none.
  int reserved[4] = {-1, -1, -1, -1};
  platform::SignalSafeEvent event;
  platform::SignalSafeSharedMemory memory;
};

// The one record; installCrashHandler fills it before it sets the filter.
extern Prepared prepared;

using DumpPathText = crash_log::FixedText<PATH_MAX>;

// Opens the reserved descriptors that are not open yet (installation).
void reserveDescriptors(Prepared& p);

// prefix + the local time `t` as YYYY-MM-DDTHH.MM.SS + ".dmp"; empty when
// it does not fit.
void composeDumpPath(const char* prefix, const platform::SystemTime& t, DumpPathText& path);

}  // namespace crash_path
