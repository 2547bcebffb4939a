// System calls only: see crash_path.h.
#include "common/crash_path.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/crash_block.h"
#include "common/crash_handler.h"
#include "common/log.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/signal_safe_child.h"

namespace crash_path {

Prepared prepared;

void reserveDescriptors(Prepared& p) {
  for (int& fd : p.reserved) {
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void composeDumpPath(const char* prefix, const platform::SystemTime& t, DumpPathText& path) {
  path.clear();
  path.add(prefix);
  path.addDigits(t.wYear, 4);
  path.add("-");
  path.addDigits(t.wMonth, 2);
  path.add("-");
  path.addDigits(t.wDay, 2);
  path.add("T");
  path.addTimeOfDay(t, ".");
  path.add(".dmp");
  if (!path.fits()) path.clear();
}

}  // namespace crash_path

namespace {

using crash_path::Prepared;

constexpr const char* kFilterName = "CustomUnhandledExceptionFilter";
constexpr int kMaxWriterStarts = 11;
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

// Built by the crash path: the dump's path, and the folder being created.
crash_path::DumpPathText g_dumpPath;
char g_folder[PATH_MAX];

// --- Log lines (crash_log.h) -----------------------------------------------

template <class... Parts>
void trace(uint32_t threadId, Parts... parts) {
  crash_log::writeLine(vr_util::Log::Trace,
                       {crash_log::Decimal(threadId).text(), " @ ", kFilterName, " @ ", parts...});
}

void info(const char* text) { crash_log::writeLine(vr_util::Log::Info, {text}); }

void warning(const char* text) { crash_log::writeLine(vr_util::Log::Warning, {text}); }

// logLastError: the text and the system's message of errno, at level 1;
// then what it concerns, when given.
void lastError(const char* text, const char* subject = nullptr) {
  const int error = errno;
  if (error == 0) return;
  const char* message = strerrordesc_np(error);
  const crash_log::Hex32 code(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
  crash_log::writeLine(vr_util::Log::Error,
                       {text, " (", message != nullptr ? message : code.text(), ")",
                        subject != nullptr ? ": " : "", subject != nullptr ? subject : ""});
}

// What the writer's own exit codes other than 0 and 1 mean (crash_block.h);
// null for any other code.
const char* writerExitMeaning(uint32_t code) {
  switch (code) {
    case kExitSecondConnectionName:
      return "a second connection name on its command line";
    case kExitInvalidTimeout:
      return "an invalid time-out on its command line";
    case kExitDumpNotWritten:
      return "the dump was not written; the dump writer's log says why";
    default:
      return nullptr;
  }
}

// logHResultFormat with the writer's exit code as the status, and what the
// code means: a failed step, so at level 1 whatever the code.
void status(uint32_t code, const char* text) {
  const char* meaning = writerExitMeaning(code);
  crash_log::writeLine(vr_util::Log::Error,
                       {text, " (", crash_log::Hex32(code).text(), "): ",
                        meaning != nullptr ? meaning : "unknown exit code ",
                        meaning != nullptr ? "" : crash_log::Decimal(code).text()});
}

// Takes a descriptor table of this thread's own (a copy of the process's);
// false with errno set when neither way is allowed. Container runtimes'
// default system-call filters refuse unshare without CAP_SYS_ADMIN, but not
// close_range, which unshares the table the same way before it closes
// (Linux 5.9 and later): there `fd` is closed in the new table and set to
// -1.
bool takeOwnDescriptorTable(int& fd) {
  if (unshare(CLONE_FILES) == 0) return true;
  if (syscall(SYS_close_range, static_cast<unsigned>(fd), static_cast<unsigned>(fd),
              CLOSE_RANGE_UNSHARE) != 0) {
    return false;
  }
  fd = -1;
  return true;
}

// Frees the descriptors kept for this moment, for the event, the block and
// the writer. This thread first takes a descriptor table of its own: the
// numbers it frees there are free for it alone, whatever another thread
// opens or accepts meanwhile, and a number that the program has closed and
// used again since the installation (a daemon that closes every
// descriptor) closes nothing of the program's. The writer and its guardian
// get copies of this table. Where no table of its own can be had (no
// memory for the copy, or both calls refused), the numbers are freed in
// the shared table, and one line says so.
void releaseReservedDescriptors(Prepared& p) {
  int* first = nullptr;
  for (int& fd : p.reserved) {
    if (fd >= 0 && first == nullptr) first = &fd;
  }
  if (first == nullptr) return;
  if (!takeOwnDescriptorTable(*first)) {
    const char* reason = strerrordesc_np(errno);
    crash_log::writeLine(vr_util::Log::Warning,
                         {"No descriptor table of the crashing thread's own (",
                          reason != nullptr ? reason : "unknown error",
                          "): the reserved descriptors are freed in the table the process "
                          "shares, where another thread may take them"});
  }
  for (int& fd : p.reserved) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// --- Steps -----------------------------------------------------------------

// The writer's exit code is this thread's to take: a program that ignores
// SIGCHLD would have the kernel throw it away, and a handler of the
// program's that reaps every child would take it first. The process ends
// after the hand-over anyway.
void keepChildExitCodes() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

void raiseThreadPriority() {
  // As far as the rights allow; a crash hand-over never fails for it.
  const int current = getpriority(PRIO_PROCESS, 0);
  setpriority(PRIO_PROCESS, 0, current - 2);
}

// Creates the folder and its missing parents; false with errno set.
bool createFolders(const char* folder) {
  const size_t size = std::strlen(folder);
  if (size >= sizeof g_folder) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(g_folder, folder, size + 1);
  for (size_t end = 1; end <= size; ++end) {
    if (end < size && g_folder[end] != '/') continue;
    const char kept = g_folder[end];
    g_folder[end] = '\0';
    const bool made = mkdir(g_folder, 0777) == 0 || errno == EEXIST;
    g_folder[end] = kept;
    if (!made) return false;
  }
  struct stat st {};
  if (stat(g_folder, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// The folder the dump goes to can take a file: writable, with space left.
// False with errno set.
bool canTakeDump(const char* folder) {
  if (access(folder, W_OK | X_OK) != 0) return false;
  struct statfs fs {};
  if (statfs(folder, &fs) != 0) return false;
  if (fs.f_bavail == 0) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

void folderFailure(const char* text, const char* folder) {
  const char* reason = strerrordesc_np(errno);
  crash_log::writeLine(vr_util::Log::Error, {text, reason != nullptr ? reason : "", ": ", folder});
}

struct HandOver {
  uint32_t threadId;
  uint64_t exceptionPointers;
  const char* dumpPath;
  const char* writerLogPath;
  int64_t deadline;  // monotonic nanoseconds
};

void reportWriterExit(uint32_t threadId, uint32_t exitCode) {
  if (exitCode == kExitDumpWritten) {
    trace(threadId, "Dump file is written by means of external process");
  } else if (exitCode == kExitStartEventTimedOut) {
    warning("External process is completed faster than the crash handler set parameters. Restart");
  } else {
    status(exitCode, "Write dump file ");
  }
}

// An entry as getdents64 gives it.
struct DirectoryEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short size;
  unsigned char type;
  char name[1];  // as long as the entry, with its NUL
};

// Removes what a writer that was killed left of the dump: the temporary
// file beside it, "<name>.XXXXXX" (platform::AtomicFile).
void removePartialDump(const char* dumpPath) {
  size_t slash = 0;  // one past the last '/'
  size_t size = 0;
  for (; dumpPath[size] != '\0'; ++size) {
    if (dumpPath[size] == '/') slash = size + 1;
  }
  if (size >= sizeof g_folder) return;
  std::memcpy(g_folder, dumpPath, slash);
  g_folder[slash] = '\0';
  const char* name = dumpPath + slash;
  const size_t nameSize = size - slash;
  const int folder = open(slash > 0 ? g_folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  alignas(DirectoryEntry) char entries[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += entry->size;
      const size_t length = std::strlen(entry->name);
      if (length == nameSize + 7 && std::memcmp(entry->name, name, nameSize) == 0 &&
          entry->name[nameSize] == '.') {
        unlinkat(folder, entry->name, 0);
      }
    }
  }
  close(folder);
}

void reportOutOfTime(const Prepared& p) {
  crash_log::writeLine(vr_util::Log::Error,
                       {"The dump writer did not end within ",
                        crash_log::Decimal(static_cast<uint64_t>(p.waitLimitSeconds)).text(),
                        " seconds of the crash and was stopped"});
}

// A writer killed once the dump has its name (between its rename and its
// exit) has written it whole: the name is given only to a complete dump.
void reportWriterKilled(int sig, const char* dumpPath) {
  const char* name = sigabbrev_np(sig);
  const char* description = sigdescr_np(sig);
  const bool written = access(dumpPath, F_OK) == 0;
  crash_log::writeLine(written ? vr_util::Log::Warning : vr_util::Log::Error,
                       {"The dump writer was ended by signal ", name != nullptr ? "SIG" : "",
                        name != nullptr ? name : crash_log::Decimal(static_cast<uint64_t>(sig)).text(),
                        " (", description != nullptr ? description : "unknown",
                        written ? ") after the dump was written: " : ") before the dump was written",
                        written ? dumpPath : ""});
}

// Steps c to e of one start: hand the block over, wait for the writer
// until the deadline. exitCode keeps its value when no new one is read;
// false when the deadline passed. The writer's guardian kills it at the
// deadline even while the writer is stopped and holds this thread stopped
// (signal_safe_child.h); this wait ends it too when this thread can act.
bool runWriter(Prepared& p, platform::SignalSafeChild& writer, const HandOver& handOver,
               uint32_t& exitCode) {
  uint8_t* block = p.memory.map();
  if (block == nullptr) {
    lastError("couldn't invoke MapViewOfFile");
    platform::killChild(&writer);
    return true;
  }
  info("dumpInfo was created");
  std::memset(block, 0, DumpParams::kSize);
  if (!writeDumpParams(p.processId, handOver.threadId, handOver.exceptionPointers,
                       handOver.dumpPath, handOver.writerLogPath, block)) {
    crash_log::writeLine(vr_util::Log::Error,
                         {"A path does not fit the dump hand-over block and is left out"});
  }
  p.memory.unmap(block);
  info("UnmapFile");
  p.event.set();
  info("SetEvent");
  int waitStatus = 0;
  const platform::ChildWait outcome =
      platform::waitForChild(&writer, handOver.deadline, &waitStatus);
  info("WaitForSingleObject end");
  if (outcome == platform::ChildWait::kTimedOut) {
    platform::killChild(&writer);
    reportOutOfTime(p);
    removePartialDump(handOver.dumpPath);
    return false;
  }
  if (outcome == platform::ChildWait::kFailed) {
    // ECHILD: the writer ended, but a wait of the program's that was under
    // way as the hand-over began took its exit code.
    if (errno == ECHILD) {
      warning("The dump writer's exit code was taken by another wait of the program; the dump "
              "folder shows whether the dump was written");
      removePartialDump(handOver.dumpPath);
    } else {
      lastError("Get exit code of process");
    }
    platform::killChild(&writer);
    return true;
  }
  const platform::ProcessExit exit = platform::processExitOf(waitStatus);
  exitCode = platform::processExitCode(exit);
  // Killed by its guardian at the limit.
  const bool outOfTime = !exit.exited && exit.signal == SIGKILL &&
                         platform::monotonicNanoseconds() >= handOver.deadline;
  if (outOfTime) {
    reportOutOfTime(p);
  } else if (exit.exited) {
    reportWriterExit(handOver.threadId, exitCode);
  } else {
    reportWriterKilled(exit.signal, handOver.dumpPath);
  }
  // Whatever ended a writer without success (a signal, the OOM killer, an
  // error of its own) may have left its file behind.
  if (exitCode != kExitDumpWritten) removePartialDump(handOver.dumpPath);
  return !outOfTime;
}

}  // namespace

long CustomUnhandledExceptionFilter(platform::CrashPointers* crash) {
  const uint32_t threadId = crash != nullptr ? crash->threadId : platform::currentThreadId();
  trace(threadId, "Prepare dump creation");
  platform::removeUnhandledCrashFilter();
  raiseThreadPriority();
  Prepared& p = crash_path::prepared;

  // Each failing step writes one line at level 1, with the system's reason.
  if (*p.dumpFolder != '\0' && !createFolders(p.dumpFolder)) {
    folderFailure("dir creation failed because ", p.dumpFolder);
    return 1;
  }
  const char* folder = *p.dumpFolder != '\0' ? p.dumpFolder : ".";
  if (!canTakeDump(folder)) {
    folderFailure("The dump folder cannot take the dump because ", folder);
    return 1;
  }
  releaseReservedDescriptors(p);
  if (!p.event.create()) {
    lastError("Event was not created");
    return 1;
  }
  if (!p.memory.create()) {
    lastError("file mapping was not created");
    p.event.close();
    return 1;
  }

  uint32_t exitCode = kNoExitCode;
  trace(threadId, "Try loop");
  keepChildExitCodes();
  crash_path::composeDumpPath(p.dumpPathPrefix, platform::signalSafeLocalTime(), g_dumpPath);
  const HandOver handOver{threadId, reinterpret_cast<uintptr_t>(crash), g_dumpPath.text(),
                          crash_log::writerLogPath(),
                          platform::monotonicNanoseconds() + p.waitLimitSeconds * 1000000000};
  for (int starts = 0; starts < kMaxWriterStarts; ++starts) {
    platform::SignalSafeChild writer;
    if (*p.program == '\0') errno = ENOENT;
    if (*p.program == '\0' ||
        !platform::startChild(p.program, p.argv, p.envp, handOver.deadline, &writer)) {
      // The file tried, or the name looked for when none was found.
      lastError("Can't start external process for dump creation",
                *p.program != '\0' ? p.program : p.argv[0]);
      break;
    }
    // A dump without a guardian beats no dump: this thread's own wait still
    // ends at the deadline, unless the writer holds it stopped.
    if (writer.guardianError != 0) {
      errno = writer.guardianError;
      lastError("Can't start the dump writer's guardian; the writer runs without it");
    }
    // Without this a Yama-restricted system would refuse the writer's
    // ptrace: it is not an ancestor of this process.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(writer.pid), 0, 0, 0);
    const bool inTime = runWriter(p, writer, handOver, exitCode);
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    if (!inTime || exitCode != kExitStartEventTimedOut) break;
    if (starts + 1 == kMaxWriterStarts) {
      crash_log::writeLine(vr_util::Log::Error,
                           {"The dump writer missed the hand-over at each of its ",
                            crash_log::Decimal(kMaxWriterStarts).text(), " starts"});
    }
  }
  p.memory.close();
  p.event.close();
  return 1;
}
