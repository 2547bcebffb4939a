// The crash handler: hands an unhandled crash of the program to the dump
// writer `vrdump`, which writes a minidump of the crashing process from
// outside.
//
// installCrashHandler makes CustomUnhandledExceptionFilter the process's
// unhandled-crash filter (platform/unhandled_crash.h). On a crash the filter
// creates the start event and the hand-over block (both named after the
// connection name, see dumpConnectionName), starts the writer, fills the
// block, sets the event and waits for the writer; a writer that ends with
// exit code 1 (it missed the hand-over) is started again, at most 11 starts
// in all. Then the process ends with the crash's signal.
//
// The block layout is a format shared with `vrdump`: docs/crash_block.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/crash_block.h"
#include "platform/unhandled_crash.h"

struct CrashDumpSettings {
  bool fullDump = false;        // ask for a dump with the whole process memory
  std::wstring dumpFolder;      // empty: the dump goes to the current folder
  std::wstring appName;         // empty: "dummy_app_name"
  std::wstring info;            // text the writer stores in the dump
  std::wstring versionTag;      // part of the dump file name
  int64_t timeoutSeconds = 30;  // how long the writer waits for the hand-over
  std::wstring dumpProgram;     // empty: "vrdump"
};

// Replaces the installed settings and installs the filter. Does not fail;
// may be called again.
void installCrashHandler(CrashDumpSettings settings);

// The filter: runs on the crash helper thread while the crashing thread
// waits. Always returns 1.
long CustomUnhandledExceptionFilter(platform::CrashPointers* info);

// Built from the installed settings (their defaults applied).
//
// The writer's command line, for example
//   vrdump --timeout 30000 --full SampleApp_4312
// Its last token is the connection name.
std::wstring dumpWriterCommandLine();
// [dumpFolder/]appName_[versionTag_]pid_YYYY-MM-DDTHH.MM.SS.dmp (local time).
std::wstring dumpFilePath();
// Next to the process-wide log's file: its stem + "-vrdump" + its
// extension; empty without a process-wide log.
std::wstring dumpWriterLogPath();
// appName + "_" + the process id: names the kernel objects of the hand-over,
// so that several crashing processes of one program never meet.
std::wstring dumpConnectionName();
