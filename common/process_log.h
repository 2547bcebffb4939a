// The module's process-wide log and the free logging calls.
//
// Each module (program or library) that links the runtime library has its
// own pointer. Every call does nothing while no log is installed. Callers
// test the level (logEnabledFor) before composing costly text.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "common/log.h"
#include "platform/process_info.h"

// At exit the installed log is closed but stays allocated: a thread that
// still logs then writes nothing.
//
// The installed log, or null. Any thread may ask, also while another
// installs a log.
vr_util::Log* processLogger();
// Installs the log (ownership passes) and deletes the previous one.
// REQUIRES: no other thread still uses the previous one (installing the
// first log while other threads log is safe).
void setProcessLogger(vr_util::Log* log);
// For a library loaded into a program: makes the program's log (or null)
// this module's log too. The program keeps owning it; this module never
// deletes it.
void shareProcessLogger(vr_util::Log* log);

void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWrite(const char* text, int level);
bool logEnabledFor(int level);
void logHResult(const char* text, int32_t hr);
void logHResultFormat(int32_t hr, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs the last "Win32 error" (errno) at level 1; nothing when it is 0.
void logLastError(const char* text);
std::string processLogFileNameA();
const char* processLogFileNameC();

template <class... Ts>
void logStream(int level, const Ts&... values) {
  if (vr_util::Log* log = processLogger()) log->stream(level, values...);
}

// The current thread's id as the log's thread column shows it.
using platform::currentThreadId;
