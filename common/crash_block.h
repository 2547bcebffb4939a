// The hand-over between a crashing program and the dump writer `vrdump`:
// the names of the start event and of the shared block, and the block's
// layout (docs/crash_block.md). Both sides use this unit; only the crashing
// side carries the crash handler itself (common/crash_handler.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Exit codes of `vrdump` (docs/vrdump.md), which the crash handler reads.
constexpr int kExitDumpWritten = 0;
constexpr int kExitStartEventTimedOut = 1;
constexpr int kExitSecondConnectionName = 2;
constexpr int kExitInvalidTimeout = 3;
constexpr int kExitDumpNotWritten = 4;

// Names of the kernel objects, from the connection name.
std::wstring dumpStartEventName(const std::wstring& connectionName);
std::wstring dumpParamsMemoryName(const std::wstring& connectionName);

// The hand-over block at the start of the shared memory, little-endian.
struct DumpParams {
  static constexpr size_t kProcessIdOffset = 0;
  static constexpr size_t kThreadIdOffset = 4;
  // The address of the crash record (platform::CrashPointers) in the
  // crashing process: its low half here, its high half at the end.
  static constexpr size_t kExceptionPointersOffset = 8;
  static constexpr size_t kDumpPathOffset = 12;
  static constexpr size_t kWriterLogPathOffset = 532;
  static constexpr size_t kExceptionPointersHighOffset = 1052;
  static constexpr size_t kSize = 1056;
  // UTF-16 code units of a path field, its NUL included.
  static constexpr size_t kPathUnits = 260;

  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint64_t exceptionPointers = 0;
  std::wstring dumpPath;
  std::wstring writerLogPath;  // empty: the writer keeps its own log
};

// Writes the record into a zero-filled block of DumpParams::kSize bytes.
// A path longer than kPathUnits - 1 UTF-16 units leaves its field empty;
// the result is false then.
bool writeDumpParams(const DumpParams& params, uint8_t* block);
// The same for the crash path, without allocation: the paths are UTF-8
// (invalid bytes become U+FFFD).
bool writeDumpParams(uint32_t processId, uint32_t threadId, uint64_t exceptionPointers,
                     const char* dumpPath, const char* writerLogPath, uint8_t* block);
// Reads a block of DumpParams::kSize bytes; each path up to its NUL or the
// end of its field.
DumpParams readDumpParams(const uint8_t* block);
