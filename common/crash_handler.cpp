#include "common/crash_handler.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process_log.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shared_memory.h"
#include "platform/text.h"

namespace {

constexpr const char* kFilterName = "CustomUnhandledExceptionFilter";
constexpr int kMaxWriterStarts = 11;
constexpr uint32_t kNoExitCode = 0xFFFFFFFFu;

std::mutex g_settingsLock;
CrashDumpSettings g_settings;
const uint32_t g_processId = platform::currentProcessId();

// Whether the filter logs. A crash inside the log leaves a lock of the log
// with the crashing thread, which now waits for the filter; the filter's
// first line is therefore written from a thread of its own, and when it
// does not get through in time the hand-over goes on without logging.
std::atomic<bool> g_filterLogs{true};
constexpr std::chrono::seconds kFirstLineWait{5};

// The trace line of the handler: thread, " @ ", the handler, " @ ", step.
template <class... Ts>
void trace(uint32_t threadId, const Ts&... text) {
  if (g_filterLogs) logStream(vr_util::Log::Trace, threadId, " @ ", kFilterName, " @ ", text...);
}

void info(const char* text) {
  if (g_filterLogs) logInfo("%s", text);
}

void warning(const char* text) {
  if (g_filterLogs) logWarning("%s", text);
}

void error(const char* text) {
  if (g_filterLogs) logError("%s", text);
}

void lastError(const char* text) {
  if (g_filterLogs) logLastError(text);
}

void status(int32_t code, const char* text) {
  if (g_filterLogs) logHResultFormat(code, "%s", text);
}

bool firstLineGetsThrough(uint32_t threadId) {
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> done = written->get_future();
  try {
    std::thread([threadId, written] {
      trace(threadId, "Prepare dump creation");
      written->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return done.wait_for(kFirstLineWait) == std::future_status::ready;
}

// The settings with their defaults filled in (and stored back, as the
// filter does before it uses them).
CrashDumpSettings effectiveSettings() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  if (g_settings.dumpProgram.empty()) g_settings.dumpProgram = L"vrdump";
  if (g_settings.appName.empty()) g_settings.appName = L"dummy_app_name";
  return g_settings;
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

std::wstring timeText() {
  const platform::SystemTime t = platform::toLocalSystemTime(platform::now());
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02uT%02u.%02u.%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return text;
}

std::wstring dumpFilePathOf(const CrashDumpSettings& settings) {
  std::wstring path;
  if (!settings.dumpFolder.empty()) {
    path = settings.dumpFolder;
    if (path.back() != L'/') path += L'/';
  }
  path += settings.appName + L"_";
  if (!settings.versionTag.empty()) path += settings.versionTag + L"_";
  return path + std::to_wstring(g_processId) + L"_" + timeText() + L".dmp";
}

// The writer's argument list: the program as given, then the rest of the
// command line split as the writer's own start-up would split it.
std::vector<std::string> writerArguments(const CrashDumpSettings& settings,
                                         const std::wstring& commandLine) {
  std::wstring rest = commandLine.substr(settings.dumpProgram.size());
  rest.erase(0, rest.find_first_not_of(L" \t"));
  std::vector<std::string> argv{platform::wideToUtf8(settings.dumpProgram)};
  for (const std::wstring& token : platform::commandLineToArgv(rest)) {
    argv.push_back(platform::wideToUtf8(token));
  }
  return argv;
}

void createDumpFolder(const std::wstring& folder) {
  const std::filesystem::path path(platform::wideToUtf8(folder));
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) std::filesystem::create_directories(path);
}

void raiseThreadPriority() {
  // As far as the rights allow; a crash hand-over never fails for it.
  const int current = getpriority(PRIO_PROCESS, 0);
  setpriority(PRIO_PROCESS, 0, current - 2);
}

void reportWriterExit(uint32_t threadId, uint32_t exitCode) {
  if (exitCode == 0) {
    trace(threadId, "Dump file is written by means of external process");
  } else if (exitCode == 1) {
    warning("External process is completed faster than the crash handler set parameters. Restart");
  } else {
    status(static_cast<int32_t>(exitCode), "Write dump file ");
  }
}

struct HandOver {
  platform::SharedMemory& memory;
  platform::NamedEvent& event;
  DumpParams params;
};

// One start of the writer: hand over the block, wait for the writer.
// exitCode keeps its value when no new one can be read.
void runWriter(platform::ChildProcess& writer, const HandOver& handOver, uint32_t& exitCode) {
  // Without this a Yama-restricted system would refuse the writer's ptrace.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(writer.pid()), 0, 0, 0);
  std::unique_ptr<platform::SharedMemoryView> view = handOver.memory.map(true);
  if (view == nullptr) {
    lastError("couldn't invoke MapViewOfFile");
    return;
  }
  info("dumpInfo was created");
  std::memset(view->data(), 0, view->size());
  if (!writeDumpParams(handOver.params, view->data())) {
    error("A path does not fit the dump hand-over block and is left out");
  }
  view.reset();
  info("UnmapFile");
  handOver.event.set();
  info("SetEvent");
  std::optional<platform::ProcessExit> exit = writer.wait();
  info("WaitForSingleObject end");
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  if (!exit) {
    lastError("Get exit code of process");
    return;
  }
  exitCode = platform::processExitCode(*exit);
  reportWriterExit(handOver.params.threadId, exitCode);
}

}  // namespace

void installCrashHandler(CrashDumpSettings settings) {
  {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_settings = std::move(settings);
  }
  platform::setUnhandledCrashFilter(CustomUnhandledExceptionFilter);
}

std::wstring dumpWriterCommandLine() { return commandLineOf(effectiveSettings()); }

std::wstring dumpFilePath() { return dumpFilePathOf(effectiveSettings()); }

std::wstring dumpConnectionName() { return connectionName(effectiveSettings()); }

std::wstring dumpWriterLogPath() {
  vr_util::Log* log = processLogger();
  if (log == nullptr) return std::wstring();
  const std::wstring file = log->fileName();
  const size_t slash = file.rfind(L'/');
  const std::wstring folder = slash == std::wstring::npos ? L"" : file.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return folder + name + L"-vrdump";
  return folder + name.substr(0, dot) + L"-vrdump" + name.substr(dot);
}

long CustomUnhandledExceptionFilter(platform::CrashPointers* info) {
  const uint32_t threadId = info != nullptr ? info->threadId : currentThreadId();
  g_filterLogs = firstLineGetsThrough(threadId);
  platform::setUnhandledCrashFilter(nullptr);
  raiseThreadPriority();
  const CrashDumpSettings settings = effectiveSettings();

  if (!settings.dumpFolder.empty()) {
    try {
      createDumpFolder(settings.dumpFolder);
    } catch (const std::exception& e) {
      trace(threadId, "dir creation failed because ", e.what());
      return 1;
    }
  }
  const std::wstring connection = connectionName(settings);
  // Names of this program and process id can only be left over from a killed
  // process that had the same id.
  platform::NamedEvent::remove(dumpStartEventName(connection));
  std::unique_ptr<platform::NamedEvent> event =
      platform::NamedEvent::create(dumpStartEventName(connection));
  if (event == nullptr) {
    trace(threadId, "Event was not created");
    return 1;
  }
  platform::SharedMemory::remove(dumpParamsMemoryName(connection));
  std::unique_ptr<platform::SharedMemory> memory =
      platform::SharedMemory::create(dumpParamsMemoryName(connection), DumpParams::kSize);
  if (memory == nullptr) {
    trace(threadId, "file mapping was not created");
    return 1;
  }

  uint32_t exitCode = kNoExitCode;
  trace(threadId, "Try loop");
  const std::wstring commandLine = commandLineOf(settings);
  HandOver handOver{*memory, *event, {}};
  handOver.params.processId = g_processId;
  handOver.params.threadId = threadId;
  handOver.params.exceptionPointers = reinterpret_cast<uintptr_t>(info);
  handOver.params.dumpPath = dumpFilePathOf(settings);
  // A log that cannot be reached is not handed to the writer either.
  if (g_filterLogs) handOver.params.writerLogPath = dumpWriterLogPath();
  const std::vector<std::string> argv = writerArguments(settings, commandLine);
  const std::optional<std::string> program = platform::findProgram(argv.front());

  for (int starts = 0; starts < kMaxWriterStarts; ++starts) {
    std::unique_ptr<platform::ChildProcess> writer;
    if (program) {
      writer = platform::ChildProcess::start(*program, argv);
    } else {
      errno = ENOENT;
    }
    if (writer == nullptr) {
      lastError("Can't start external process for dump creation");
      break;
    }
    runWriter(*writer, handOver, exitCode);
    if (exitCode != 1) break;
  }
  return 1;
}
