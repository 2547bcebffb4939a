// The minidump file format (what MiniDumpWriteDump writes), for x86_64
// Linux processes: header, stream directory, thread list with CONTEXT_AMD64
// register records and stacks, module list (ELF build ids as "BpEL" code
// view records), exception, system information (platform id Linux),
// process id, the comment stream, /proc/<pid>/maps, and either the memory
// list of the stacks or, for a full dump, every readable range of the
// process (Memory64List).
//
// The writer gathers nothing itself: it gets a description of the process
// and reads memory through a MemoryReader, so it can be tested on a made-up
// process. docs/vrdump.md tells which fields are filled and how.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace minidump {

// Stream types.
enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMemory64ListStream = 9,
  kCommentStreamW = 11,
  kMiscInfoStream = 15,
  kLinuxMapsStream = 0x47670009,
};

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextAmd64Full =
    kContextAmd64 | 0x1F;  // control, integer, segments, FP, debug
constexpr size_t kContextAmd64Size = 1232;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kElfBuildIdSignature = 0x4C457042;  // "BpEL"

// The registers of one thread.
struct Registers {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  uint64_t rip = 0;
  uint32_t eflags = 0;
  uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  // The FXSAVE image (x87, MXCSR and XMM registers), when known.
  std::optional<std::array<uint8_t, 512>> floatingPoint;
};

// The CONTEXT_AMD64 record of the registers.
std::array<uint8_t, kContextAmd64Size> contextAmd64(const Registers& registers);

struct MemoryRange {
  uint64_t start = 0;
  uint64_t size = 0;
};

struct Thread {
  uint32_t id = 0;
  Registers registers;
  MemoryRange stack;        // read through the reader; cut where reading stops
  uint64_t threadArea = 0;  // the thread pointer (fs base), written as the TEB
  // For a thread in a signal handler on an alternate stack, the stack of
  // the code the handler interrupted (the memory list holds it too, so
  // that a debugger unwinds past the handler); empty otherwise.
  MemoryRange interruptedStack;
};

struct Module {
  uint64_t base = 0;
  uint32_t size = 0;
  std::wstring path;
  std::vector<uint8_t> buildId;  // empty: no code view record
};

struct Exception {
  uint32_t threadId = 0;
  uint32_t code = 0;   // the signal number
  uint32_t flags = 0;  // the signal's si_code
  uint64_t address = 0;
  Registers registers;  // at the crash
};

struct Content {
  uint32_t processId = 0;
  std::vector<Thread> threads;
  std::vector<Module> modules;
  std::optional<Exception> exception;
  // With full memory, every range is written (what can be read of it);
  // otherwise the stacks are the memory list.
  bool fullMemory = false;
  std::vector<MemoryRange> memory;
  std::wstring comment;   // empty: no comment stream
  std::string linuxMaps;  // empty: no maps stream
};

class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  // Reads up to `size` bytes at `address`; returns how many leading bytes
  // could be read.
  virtual size_t read(uint64_t address, void* buffer, size_t size) = 0;
  // True once the memory is gone for good (its process ended): what was
  // read before may be cut short, and nothing more can be read.
  virtual bool gone() { return false; }
};

// Writes the dump into `fd` (at its start; the descriptor must be
// seekable). False with errno set when writing fails, and with ESRCH when
// the memory is gone before the dump is whole (the writer stops there
// rather than write the rest as zeros).
bool writeMinidump(int fd, const Content& content, MemoryReader& memory);

}  // namespace minidump
