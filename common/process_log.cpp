#include "common/process_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>

#include "common/crash_log.h"
#include "platform/system_error.h"

namespace {

// Read by any thread (a media's streaming threads log while a new player
// installs the library's log), so atomic.
std::atomic<vr_util::Log*> g_processLog{nullptr};
// The log belongs to the program that loaded this module.
std::atomic<bool> g_processLogShared{false};

// At exit the installed log is closed, with its close notice, but never
// freed: threads the exit does not wait for (a media's streaming thread, a
// player torn down with its media) may still log, and must find a closed
// log that writes nothing rather than freed memory. The process's end
// reclaims it.
void closeProcessLog() {
  vr_util::Log* log = g_processLog;
  if (!g_processLogShared && log != nullptr) log->close();
}

// Registered while static objects are initialised, before anything else of
// the log system exists: handlers run in reverse order, so objects made
// later (the level watcher) are gone before the log is closed.
const int g_exitHookRegistered = (std::atexit(closeProcessLog), 0);

// Doubles every percent sign so that a text can stand inside a format.
std::string escapePercent(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

vr_util::Log* processLogger() {
  (void)g_exitHookRegistered;
  return g_processLog;
}

void setProcessLogger(vr_util::Log* log) {
  vr_util::Log* previous = g_processLogShared ? nullptr : g_processLog.load();
  g_processLog = log;
  g_processLogShared = false;
  crash_log::follow(log);
  delete previous;
}

void shareProcessLogger(vr_util::Log* log) {
  setProcessLogger(nullptr);
  g_processLog = log;
  g_processLogShared = true;
  crash_log::follow(log);
}

#define VELMO_LOG_FORMATTED(lineLevel)                        \
  vr_util::Log* log = g_processLog;                          \
  if (log == nullptr || (lineLevel) > log->level()) return;  \
  va_list args;                                              \
  va_start(args, format);                                    \
  log->vprint((lineLevel), format, args);                    \
  va_end(args)

void logInfo(const char* format, ...) { VELMO_LOG_FORMATTED(vr_util::Log::Info); }
void logPrint(int level, const char* format, ...) { VELMO_LOG_FORMATTED(level); }
void logWarning(const char* format, ...) { VELMO_LOG_FORMATTED(vr_util::Log::Warning); }
void logError(const char* format, ...) { VELMO_LOG_FORMATTED(vr_util::Log::Error); }

#undef VELMO_LOG_FORMATTED

void logWrite(const char* text, int level) {
  if (vr_util::Log* log = g_processLog) log->write(level, text);
}

bool logEnabledFor(int level) {
  vr_util::Log* log = g_processLog;
  return log != nullptr && log->isEnabledFor(level);
}

void logHResult(const char* text, int32_t hr) {
  vr_util::Log* log = g_processLog;
  if (log == nullptr) return;
  const std::string message = vr_util::hresultMessage(text, hr);
  log->write(hr < 0 ? vr_util::Log::Error : vr_util::Log::Debug, message.c_str());
}

void logHResultFormat(int32_t hr, const char* format, ...) {
  vr_util::Log* log = g_processLog;
  if (log == nullptr) return;
  const int level = hr < 0 ? vr_util::Log::Error : vr_util::Log::Debug;
  if (level > log->level()) return;
  const std::string code = vr_util::hresultText(hr);
  std::string full = format != nullptr ? format : "";
  if (!code.empty()) full += " (" + escapePercent(code) + ")";
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  log->vprint(level, full.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
}

void logLastError(const char* text) {
  const uint32_t code = platform::lastError();
  if (code == 0) return;
  logHResult(text, platform::hresultFromWin32(code));
}

std::string processLogFileNameA() {
  vr_util::Log* log = g_processLog;
  return log != nullptr ? log->fileNameA() : std::string();
}

const char* processLogFileNameC() {
  vr_util::Log* log = g_processLog;
  return log != nullptr ? log->fileNameC() : "";
}

