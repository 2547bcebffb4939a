// The crash handler: hands an unhandled crash of the program to the dump
// writer `vrdump`, which writes a minidump of the crashing process from
// outside.
//
// installCrashHandler prepares everything a crash needs and makes
// CustomUnhandledExceptionFilter the process's unhandled-crash filter
// (platform/unhandled_crash.h). On a crash the filter runs on the crashing
// thread and makes system calls only, one for each step (crash_path.h): it
// creates the start event and the hand-over block (both named after the
// connection name, see dumpConnectionName), starts the writer (clone and
// execve), fills the block, sets the event and waits for the writer; a
// writer that ends with exit code 1 (it missed the hand-over) is started
// again, at most 11 starts in all. It allocates nothing, takes no lock and
// writes its log lines with write(2) (common/crash_log.h), so a crash inside
// the allocator, the log or the C library's time functions still leaves a
// dump.
//
// The whole wait is bounded: timeoutSeconds (the writer's own wait for the
// event) plus 60 seconds for the writing, for all starts together (90
// seconds with the default settings). The limit is kept outside the
// process the writer traces: each writer gets a guardian, a forked process
// that kills it at the limit, which holds while the writer has the
// crashing thread stopped and while the writer itself is stopped
// (signal_safe_child.h). The error line "The dump writer did not end
// within N seconds of the crash and was stopped" says so, the writer's
// partial file is removed, and the process ends with the crash's signal,
// as it does after a dump. A writer that ends otherwise without success (a
// signal, an error) leaves no partial file either, and the ERROR line
// names the signal or the exit code. The writer ends with its guardian
// (the guardian link); where no guardian can be started it runs without
// one, with an ERROR line that says so. An exit on another thread meanwhile
// waits for the hand-over, at most this limit and a grace period
// (unhandled_crash.h), so the crash still ends the process.
//
// What the hand-over needs is reserved at installation (four descriptors,
// kept open until the crash), and each step that fails writes one ERROR
// line with its reason (docs/platform.md, "When the hand-over runs short").
//
// A host whose current folder the program's user cannot write (Apache's CGI
// folder) names a dump folder in VELMO_DUMP_FOLDER; it stands for an empty
// dumpFolder.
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
  std::wstring dumpFolder;      // empty: VELMO_DUMP_FOLDER, else the current folder
  std::wstring appName;         // empty: "dummy_app_name"
  std::wstring info;            // text the writer stores in the dump
  std::wstring versionTag;      // part of the dump file name
  int64_t timeoutSeconds = 30;  // how long the writer waits for the hand-over
  std::wstring dumpProgram;     // empty: "vrdump"
};

// Replaces the installed settings, prepares the crash path (the writer's
// path and arguments, a copy of the environment, the names, the zone's
// offsets) and installs the filter. Does not fail; may be called again, but
// not while another thread may crash.
void installCrashHandler(CrashDumpSettings settings);

// The filter: runs on the crashing thread, in its signal handler. Always
// returns 1.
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
// extension; empty without a process-wide log or without a file of it
// (crash_log::writerLogPathFor).
std::wstring dumpWriterLogPath();
// For tests: the seconds allowed for the writing (60), from the next
// installation on.
void setDumpWritingSecondsForTesting(int64_t seconds);

// appName + "_" + the process id: names the kernel objects of the hand-over,
// so that several crashing processes of one program never meet.
std::wstring dumpConnectionName();
