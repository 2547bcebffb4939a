// The crashed process as the dump writer sees it from outside: its threads
// stopped under ptrace, their registers, its memory map and modules, and its
// memory through process_vm_readv. The stand-in for OpenProcess with
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ plus the thread suspension
// MiniDumpWriteDump does.
//
// Thread-safety: one thread (ptrace binds the tracees to the thread that
// attached them).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dump_writer/minidump_writer.h"

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string path;  // empty for anonymous memory; "[stack]" and the like
  // From /proc/<pid>/smaps: resident and swapped-out memory, and whether
  // the mapping only reserves address space (MAP_NORESERVE).
  uint64_t usedKb = 0;
  bool noReserve = false;
};

// The lines of /proc/<pid>/maps.
std::vector<Mapping> parseMaps(const std::string& text);
// Adds the use figures of /proc/<pid>/smaps to the mappings of the same
// start.
void applySmaps(const std::string& smapsText, std::vector<Mapping>& maps);

// The runs of touched pages of a mapping that begins at `start`, from its
// /proc/<pid>/pagemap entries (one per page, in order): a page is touched
// when it is present (bit 63) or swapped out (bit 62). One range per run.
std::vector<minidump::MemoryRange> touchedRuns(uint64_t start, const std::vector<uint64_t>& entries,
                                               uint64_t pageSize);

// The stack of a thread whose stack pointer is `sp`: from just below it (the
// red zone) to the end of its mapping. When `sp` has run into the guard
// below a stack (an overflow), the mapping right above is taken. At most
// `limit` bytes. Empty when no stack is found.
minidump::MemoryRange stackRange(uint64_t sp, const std::vector<Mapping>& maps,
                                 uint64_t limit = 16u << 20);

// The stack pointer of the code that a signal handler running on an
// alternate stack interrupted, from the kernel's signal frame among the
// bytes of that stack (`bytes`, read from `start` to the end of the
// stack's mapping): the frame's saved uc_stack names the alternate stack,
// which ends where the mapping ends. The outermost frame counts (the one
// nearest the end). Nullopt when there is none, or when the interrupted
// code ran on the alternate stack too.
std::optional<uint64_t> interruptedStackPointer(const std::vector<uint8_t>& bytes, uint64_t start);

// The crash as the crashing process recorded it (platform::CrashPointers
// and what it points to).
struct CrashRecord {
  uint32_t threadId = 0;
  uint32_t signal = 0;
  uint32_t signalCode = 0;
  uint64_t address = 0;  // the fault address, or the instruction for other signals
  minidump::Registers registers;
};

class CrashedProcess : public minidump::MemoryReader {
 public:
  // Attaches to every thread and stops it. Null with errno set when the
  // process cannot be traced (ESRCH when it does not exist, EPERM when this
  // process may not trace it).
  static std::unique_ptr<CrashedProcess> attach(pid_t pid);
  // Detaches: the threads run on.
  ~CrashedProcess() override;
  CrashedProcess(const CrashedProcess&) = delete;
  CrashedProcess& operator=(const CrashedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The stopped threads with their registers, in the order of
  // /proc/<pid>/task.
  const std::vector<minidump::Thread>& threads() const { return threads_; }
  const std::string& mapsText() const { return mapsText_; }
  const std::vector<Mapping>& maps() const { return maps_; }

  // The ELF images among the mappings, with their build ids.
  std::vector<minidump::Module> modules();
  // Reads the crash record at `address`; nullopt with errno set when it
  // cannot be read.
  std::optional<CrashRecord> readCrash(uint64_t address);

  // The pages of `m` the process has touched (present or swapped out), one
  // range per run; the whole mapping when its page map cannot be read.
  std::vector<minidump::MemoryRange> touchedPages(const Mapping& m);

  size_t read(uint64_t address, void* buffer, size_t size) override;
  // True once a thread it stopped is no longer held: the process was
  // killed (SIGKILL ends a traced process too), so reads may have come
  // short. While it is false every read so far was of the held process,
  // and the process id stays taken (the ended threads wait for this
  // tracer).
  bool gone() override;

 private:
  explicit CrashedProcess(pid_t pid) : pid_(pid) {}
  bool stopThreads();
  bool readMaps();
  std::vector<uint8_t> buildIdAt(uint64_t base);

  struct Tracee {
    pid_t tid;
    int pendingSignal;  // a signal that arrived while stopping; given back at detach
  };

  pid_t pid_;
  std::vector<Tracee> tracees_;
  std::vector<minidump::Thread> threads_;
  std::string mapsText_;
  std::vector<Mapping> maps_;
  int pagemap_ = -1;  // /proc/<pid>/pagemap, opened when first needed
  bool gone_ = false;
};
