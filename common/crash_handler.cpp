// The crash handler's installation and the calls that read its settings:
// ordinary code, which may allocate and lock. What runs on the crashing
// thread is crash_path.cpp.
#include "common/crash_handler.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/crash_log.h"
#include "common/crash_path.h"
#include "common/process_log.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/signal_safe_child.h"
#include "platform/text.h"

extern char** environ;

namespace {

// How long the hand-over may take beyond the writer's own wait for the
// start event: the writing of the dump itself.
constexpr int64_t kWritingSeconds = 60;
// A time-out so long that it cannot overflow the deadline.
constexpr int64_t kLongestTimeoutSeconds = int64_t{1} << 31;

// The storage behind crash_path::prepared. Replaced under g_settingsLock by
// a later installation (which must not race with a crash). Made once and
// never destroyed: a crash in a static destructor or an exit handler reads
// it after every ordinary global has gone.
struct Installed {
  CrashDumpSettings settings;  // the installed settings, defaults applied
  // The process that installed them, read at each installation: a child of
  // fork that installs again hands its own crashes over, not its parent's.
  uint32_t processId = 0;
  std::string dumpFolder;      // UTF-8; empty for none
  std::string dumpPathPrefix;  // [folder/]appName_[versionTag_]pid_
  std::string program;         // the writer found (runnable or not); empty for none
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
};

std::mutex g_settingsLock;

Installed& installed() {
  static Installed* const storage = new Installed;
  return *storage;
}
int64_t g_writingSeconds = kWritingSeconds;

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

std::wstring connectionName(const Installed& p) {
  return p.settings.appName + L"_" + std::to_wstring(p.processId);
}

std::wstring commandLineOf(const Installed& p) {
  const CrashDumpSettings& settings = p.settings;
  // Wraps instead of overflowing on absurd time-outs.
  const auto milliseconds =
      static_cast<int64_t>(static_cast<uint64_t>(settings.timeoutSeconds) * 1000u);
  std::wstring line = settings.dumpProgram + L" --timeout " + std::to_wstring(milliseconds);
  if (!settings.info.empty()) line += L" --info " + quoteInfo(settings.info);
  if (settings.fullDump) line += L" --full";
  return line + L" " + connectionName(p);
}

std::wstring dumpPathPrefixOf(const Installed& p) {
  const CrashDumpSettings& settings = p.settings;
  std::wstring path;
  if (!settings.dumpFolder.empty()) {
    path = settings.dumpFolder;
    if (path.back() != L'/') path += L'/';
  }
  path += settings.appName + L"_";
  if (!settings.versionTag.empty()) path += settings.versionTag + L"_";
  return path + std::to_wstring(p.processId) + L"_";
}

// The writer's argument list: the program as given, then the rest of the
// command line split as the writer's own start-up would split it.
std::vector<std::string> writerArguments(const Installed& p) {
  const CrashDumpSettings& settings = p.settings;
  const std::wstring commandLine = commandLineOf(p);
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

void prepare(Installed& p, CrashDumpSettings settings) {
  applyDefaults(settings);
  p.settings = std::move(settings);
  p.processId = platform::currentProcessId();
  p.dumpFolder = platform::wideToUtf8(p.settings.dumpFolder);
  p.dumpPathPrefix = platform::wideToUtf8(dumpPathPrefixOf(p));
  p.arguments = writerArguments(p);
  p.argv = pointersTo(p.arguments);
  // A writer found that cannot be run is kept all the same: its start then
  // fails with the system's reason for that file.
  std::string unrunnable;
  p.program = platform::findProgram(p.arguments.front(), &unrunnable).value_or(unrunnable);
  p.environment.clear();
  const std::string linkName = std::string(platform::kGuardianLinkVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind(linkName, 0) != 0) p.environment.emplace_back(*entry);
  }
  // The writer ends when its guardian does (signal_safe_child.h).
  p.environment.emplace_back(platform::kGuardianLinkEntry);
  p.envp = pointersTo(p.environment);
  crash_path::Prepared& crash = crash_path::prepared;
  crash.processId = p.processId;
  crash.dumpFolder = p.dumpFolder.c_str();
  crash.dumpPathPrefix = p.dumpPathPrefix.c_str();
  crash.program = p.program.c_str();
  crash.argv = p.argv.data();
  crash.envp = p.envp.data();
  const std::wstring connection = connectionName(p);
  crash.event.prepare(dumpStartEventName(connection));
  crash.memory.prepare(dumpParamsMemoryName(connection), DumpParams::kSize);
  crash.waitLimitSeconds =
      std::clamp<int64_t>(p.settings.timeoutSeconds, 0, kLongestTimeoutSeconds) + g_writingSeconds;
  crash_path::reserveDescriptors(crash);
  platform::prepareSignalSafeLocalTime();
}

}  // namespace

void installCrashHandler(CrashDumpSettings settings) {
  int64_t limitSeconds = 0;
  {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    prepare(installed(), std::move(settings));
    limitSeconds = crash_path::prepared.waitLimitSeconds;
  }
  platform::setUnhandledCrashFilter(CustomUnhandledExceptionFilter, limitSeconds);
}

std::wstring dumpWriterCommandLine() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return commandLineOf(installed());
}

std::wstring dumpFilePath() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  crash_path::DumpPathText path;
  crash_path::composeDumpPath(platform::wideToUtf8(dumpPathPrefixOf(installed())).c_str(),
                              platform::toLocalSystemTime(platform::now()), path);
  return platform::utf8ToWide(path.text());
}

std::wstring dumpConnectionName() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return connectionName(installed());
}

std::wstring dumpWriterLogPath() {
  vr_util::Log* log = processLogger();
  if (log == nullptr) return std::wstring();
  return crash_log::writerLogPathFor(log->fileName());
}

void setDumpWritingSecondsForTesting(int64_t seconds) {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  g_writingSeconds = seconds;
}
