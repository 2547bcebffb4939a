// The command line of `vrdump`:
//   vrdump [--timeout MS] [--info TEXT] [--full] CONNECTION
// Tokens are read left to right and compared exactly. An option's value is
// the next token unless that begins with "--". The first other token is
// the connection name; a second one is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crash_block.h"  // the exit codes

// Dump types as MiniDumpWriteDump numbers them.
constexpr uint32_t kMiniDumpNormal = 0;
constexpr uint32_t kMiniDumpWithFullMemory = 2;

struct DumpOptions {
  uint32_t dumpType = kMiniDumpNormal;
  uint32_t timeoutMs = 5000;  // 0xFFFFFFFF: no limit
  std::wstring info;
  std::wstring connectionName;
};

// Parses the tokens into `options`, logging as it goes. Returns 0, or the
// exit code that ends the run (kExitSecondConnectionName,
// kExitInvalidTimeout).
int parseDumpOptions(const std::vector<std::wstring>& tokens, DumpOptions& options);

// The exit code for a failed step with a system error code: 100 + the code
// for codes 1 to 155, 255 otherwise; never one of the fixed codes 0 to 4.
int exitCodeForError(uint32_t code);
