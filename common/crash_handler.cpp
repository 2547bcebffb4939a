#include "common/crash_handler.h"

#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/crash_log.h"
#include "common/process_log.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shared_memory.h"
#include "platform/signal_safe_child.h"
#include "platform/text.h"

extern char** environ;

namespace {

constexpr const char* kFilterName = "CustomUnhandledExceptionFilter";
constexpr int kMaxWriterStarts = 11;
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;
// How long the hand-over may take beyond the writer's own wait for the
// start event: the writing of the dump itself.
constexpr int64_t kWritingSeconds = 60;
// A time-out so long that it cannot overflow the deadline.
constexpr int64_t kLongestTimeoutSeconds = int64_t{1} << 31;

const uint32_t g_processId = platform::currentProcessId();

// Everything the crash path needs, made when the handler is installed: the
// crash path only reads it and makes system calls. Replaced under
// g_settingsLock by a later installation (which must not race with a crash).
struct Prepared {
  CrashDumpSettings settings;  // the installed settings, defaults applied
  std::string dumpFolder;      // UTF-8; empty for none
  std::string dumpPathPrefix;  // [folder/]appName_[versionTag_]pid_
  std::string program;         // the writer found; empty when there is none
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  platform::SignalSafeEvent event;
  platform::SignalSafeSharedMemory memory;
  int64_t waitLimitSeconds = 0;  // the whole hand-over, every start included
};

std::mutex g_settingsLock;
Prepared g_prepared;
// Built by the crash path: the dump's path, and the folder being created.
crash_log::FixedText<PATH_MAX> g_dumpPath;
char g_folder[PATH_MAX];

// --- The crash path's log lines (crash_log.h) ------------------------------

template <class... Parts>
void trace(uint32_t threadId, Parts... parts) {
  crash_log::writeLine(vr_util::Log::Trace,
                       {crash_log::Decimal(threadId).text(), " @ ", kFilterName, " @ ", parts...});
}

void info(const char* text) { crash_log::writeLine(vr_util::Log::Info, {text}); }

void warning(const char* text) { crash_log::writeLine(vr_util::Log::Warning, {text}); }

// logLastError: the text and the system's message of errno, at level 1.
void lastError(const char* text) {
  const int error = errno;
  if (error == 0) return;
  const char* message = strerrordesc_np(error);
  const crash_log::Hex32 code(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
  crash_log::writeLine(vr_util::Log::Error,
                       {text, " (", message != nullptr ? message : code.text(), ")"});
}

// logHResultFormat with the writer's exit code as the status: a code with
// the top bit set at level 1, another at level 4.
void status(uint32_t code, const char* text) {
  const int level = static_cast<int32_t>(code) < 0 ? vr_util::Log::Error : vr_util::Log::Debug;
  crash_log::writeLine(level, {text, " (", crash_log::Hex32(code).text(), ")"});
}

// --- Built at installation -------------------------------------------------

void applyDefaults(CrashDumpSettings& settings) {
  if (settings.dumpProgram.empty()) settings.dumpProgram = L"vrdump";
  if (settings.appName.empty()) settings.appName = L"dummy_app_name";
  // A host whose current folder its user cannot write (a web server's CGI
  // folder) names one for the dumps.
  if (settings.dumpFolder.empty()) {
    if (const char* folder = std::getenv("VELMO_DUMP_FOLDER")) {
      settings.dumpFolder = platform::utf8ToWide(folder);
    }
  }
}

std::wstring quoteInfo(const std::wstring& info) {
  if (info.find(L' ') == std::wstring::npos) return info;
  if (info.front() == L'"' && info.back() == L'"') return info;
  return L"\"" + info + L"\"";
}

std::wstring connectionName(const CrashDumpSettings& settings) {
  return settings.appName + L"_" + std::to_wstring(g_processId);
}

std::wstring commandLineOf(const CrashDumpSettings& settings) {
  // Wraps instead of overflowing on absurd time-outs.
  const auto milliseconds =
      static_cast<int64_t>(static_cast<uint64_t>(settings.timeoutSeconds) * 1000u);
  std::wstring line = settings.dumpProgram + L" --timeout " + std::to_wstring(milliseconds);
  if (!settings.info.empty()) line += L" --info " + quoteInfo(settings.info);
  if (settings.fullDump) line += L" --full";
  return line + L" " + connectionName(settings);
}

std::wstring dumpPathPrefixOf(const CrashDumpSettings& settings) {
  std::wstring path;
  if (!settings.dumpFolder.empty()) {
    path = settings.dumpFolder;
    if (path.back() != L'/') path += L'/';
  }
  path += settings.appName + L"_";
  if (!settings.versionTag.empty()) path += settings.versionTag + L"_";
  return path + std::to_wstring(g_processId) + L"_";
}

// The writer's argument list: the program as given, then the rest of the
// command line split as the writer's own start-up would split it.
std::vector<std::string> writerArguments(const CrashDumpSettings& settings) {
  const std::wstring commandLine = commandLineOf(settings);
  std::wstring rest = commandLine.substr(settings.dumpProgram.size());
  rest.erase(0, rest.find_first_not_of(L" \t"));
  std::vector<std::string> arguments{platform::wideToUtf8(settings.dumpProgram)};
  for (const std::wstring& token : platform::commandLineToArgv(rest)) {
    arguments.push_back(platform::wideToUtf8(token));
  }
  return arguments;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void prepare(Prepared& p, CrashDumpSettings settings) {
  applyDefaults(settings);
  p.settings = std::move(settings);
  p.dumpFolder = platform::wideToUtf8(p.settings.dumpFolder);
  p.dumpPathPrefix = platform::wideToUtf8(dumpPathPrefixOf(p.settings));
  p.arguments = writerArguments(p.settings);
  p.argv = pointersTo(p.arguments);
  p.program = platform::findProgram(p.arguments.front()).value_or(std::string());
  p.environment.clear();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    p.environment.emplace_back(*entry);
  }
  p.envp = pointersTo(p.environment);
  const std::wstring connection = connectionName(p.settings);
  p.event.prepare(dumpStartEventName(connection));
  p.memory.prepare(dumpParamsMemoryName(connection), DumpParams::kSize);
  p.waitLimitSeconds =
      std::clamp<int64_t>(p.settings.timeoutSeconds, 0, kLongestTimeoutSeconds) + kWritingSeconds;
  platform::prepareSignalSafeLocalTime();
}

// --- The crash path: system calls only -------------------------------------

// A program that ignores SIGCHLD would have the writer's exit code thrown
// away by the kernel; the process ends after the hand-over anyway.
void keepChildExitCodes() {
  struct sigaction action {};
  sigaction(SIGCHLD, nullptr, &action);
  if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
    action = {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

void raiseThreadPriority() {
  // As far as the rights allow; a crash hand-over never fails for it.
  const int current = getpriority(PRIO_PROCESS, 0);
  setpriority(PRIO_PROCESS, 0, current - 2);
}

// Creates the folder and its missing parents; false with errno set.
bool createFolders(const std::string& folder) {
  const size_t size = folder.size();
  if (size >= sizeof g_folder) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(g_folder, folder.c_str(), size + 1);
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

// prefix + local time as YYYY-MM-DDTHH.MM.SS + ".dmp"; empty when it does
// not fit.
const char* buildDumpPath(const std::string& prefix) {
  const platform::SystemTime t = platform::signalSafeLocalTime();
  crash_log::FixedText<PATH_MAX>& path = g_dumpPath;
  path.clear();
  path.add(prefix.c_str());
  path.addDigits(t.wYear, 4);
  path.add("-");
  path.addDigits(t.wMonth, 2);
  path.add("-");
  path.addDigits(t.wDay, 2);
  path.add("T");
  path.addDigits(t.wHour, 2);
  path.add(".");
  path.addDigits(t.wMinute, 2);
  path.add(".");
  path.addDigits(t.wSecond, 2);
  path.add(".dmp");
  if (!path.fits()) path.clear();
  return path.text();
}

struct HandOver {
  uint32_t threadId;
  uint64_t exceptionPointers;
  const char* dumpPath;
  const char* writerLogPath;
  int64_t deadline;  // monotonic nanoseconds
};

void reportWriterExit(uint32_t threadId, uint32_t exitCode) {
  if (exitCode == 0) {
    trace(threadId, "Dump file is written by means of external process");
  } else if (exitCode == 1) {
    warning("External process is completed faster than the crash handler set parameters. Restart");
  } else {
    status(exitCode, "Write dump file ");
  }
}

uint32_t exitCodeOf(int waitStatus) {
  platform::ProcessExit exit;
  exit.exited = WIFEXITED(waitStatus);
  exit.exitCode = exit.exited ? WEXITSTATUS(waitStatus) : 0;
  exit.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  return platform::processExitCode(exit);
}

// Steps c to e of one start: hand the block over, wait for the writer
// until the deadline. exitCode keeps its value when no new one is read;
// false when the deadline passed (the writer is then stopped).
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
  if (!writeDumpParams(g_processId, handOver.threadId, handOver.exceptionPointers,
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
    crash_log::writeLine(vr_util::Log::Error,
                         {"The dump writer did not end within ",
                          crash_log::Decimal(static_cast<uint64_t>(p.waitLimitSeconds)).text(),
                          " seconds of the crash and was stopped"});
    return false;
  }
  if (outcome == platform::ChildWait::kFailed) {
    lastError("Get exit code of process");
    platform::killChild(&writer);
    return true;
  }
  exitCode = exitCodeOf(waitStatus);
  reportWriterExit(handOver.threadId, exitCode);
  return true;
}

}  // namespace

void installCrashHandler(CrashDumpSettings settings) {
  {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    prepare(g_prepared, std::move(settings));
  }
  platform::setUnhandledCrashFilter(CustomUnhandledExceptionFilter);
}

std::wstring dumpWriterCommandLine() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return commandLineOf(g_prepared.settings);
}

std::wstring dumpFilePath() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  const platform::SystemTime t = platform::toLocalSystemTime(platform::now());
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02uT%02u.%02u.%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return dumpPathPrefixOf(g_prepared.settings) + text + L".dmp";
}

std::wstring dumpConnectionName() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return connectionName(g_prepared.settings);
}

std::wstring dumpWriterLogPath() {
  vr_util::Log* log = processLogger();
  if (log == nullptr) return std::wstring();
  return crash_log::writerLogPathFor(log->fileName());
}

long CustomUnhandledExceptionFilter(platform::CrashPointers* crash) {
  const uint32_t threadId = crash != nullptr ? crash->threadId : currentThreadId();
  trace(threadId, "Prepare dump creation");
  platform::setUnhandledCrashFilter(nullptr);
  raiseThreadPriority();
  Prepared& p = g_prepared;

  if (!p.dumpFolder.empty() && !createFolders(p.dumpFolder)) {
    const char* reason = strerrordesc_np(errno);
    trace(threadId, "dir creation failed because ", reason != nullptr ? reason : "", ": ",
          p.dumpFolder.c_str());
    return 1;
  }
  if (!p.event.create()) {
    trace(threadId, "Event was not created");
    return 1;
  }
  if (!p.memory.create()) {
    trace(threadId, "file mapping was not created");
    p.event.close();
    return 1;
  }

  uint32_t exitCode = kNoExitCode;
  trace(threadId, "Try loop");
  keepChildExitCodes();
  const HandOver handOver{threadId, reinterpret_cast<uintptr_t>(crash),
                          buildDumpPath(p.dumpPathPrefix), crash_log::writerLogPath(),
                          platform::monotonicNanoseconds() + p.waitLimitSeconds * 1000000000};
  for (int starts = 0; starts < kMaxWriterStarts; ++starts) {
    platform::SignalSafeChild writer;
    if (p.program.empty()) errno = ENOENT;
    if (p.program.empty() ||
        !platform::startChild(p.program.c_str(), p.argv.data(), p.envp.data(), &writer)) {
      lastError("Can't start external process for dump creation");
      break;
    }
    // Without this a Yama-restricted system would refuse the writer's
    // ptrace: it is not an ancestor of this process.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(writer.pid), 0, 0, 0);
    const bool inTime = runWriter(p, writer, handOver, exitCode);
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    if (!inTime || exitCode != 1) break;
  }
  p.memory.close();
  p.event.close();
  return 1;
}
