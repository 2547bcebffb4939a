#include "platform/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/command_line.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/process_lookup.h"
#include "platform/registry.h"
#include "platform/start_lock.h"
#include "platform/text.h"

namespace platform {
namespace {

// Values of the "Status" sub-key.
constexpr const wchar_t* kProcessId = L"ProcessId";  // the started process, without PidFile
constexpr const wchar_t* kStartPid = L"StartPid";    // the starting command, with PidFile
constexpr const wchar_t* kStartTime = L"StartTime";  // ms since 1970 of that start
constexpr const wchar_t* kStartMark = L"StartMark";  // the mark in that start's environment
constexpr const wchar_t* kStopPid = L"StopPid";      // the process SIGTERM went to
// How the process of that start ended: "<pid> exit <code>" or
// "<pid> signal <number>".
constexpr const wchar_t* kEnded = L"Ended";

struct Definition {
  std::wstring key;
  std::wstring statusKey;
  std::vector<std::string> argv;  // the image path's command line
  std::string program;            // the program file it names
  std::string programBase;
  std::string pidFile;
  uint32_t waitHint = LocalServiceManager::kDefaultWaitHintMs;
};

bool validName(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L"\\/") == std::wstring::npos;
}

std::wstring serviceKey(const std::wstring& name) {
  return std::wstring(LocalServiceManager::kServicesKey) + L"\\" + name;
}

uint64_t wallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t number(const RegistryStore& store, const std::wstring& key, const wchar_t* name) {
  const auto value = store.get(key, name);
  return value ? regValueNumber(*value).value_or(0) : 0;
}

std::wstring text(const RegistryStore& store, const std::wstring& key, const wchar_t* name) {
  const auto value = store.get(key, name);
  return value ? regValueText(*value) : std::wstring();
}

bool loadDefinition(const RegistryStore& store, const std::wstring& name, Definition* out) {
  if (!validName(name)) {
    errno = EINVAL;
    return false;
  }
  out->key = serviceKey(name);
  out->statusKey = out->key + L"\\Status";
  const auto image = store.get(out->key, L"ImagePath");
  if (!image) {
    errno = ENOENT;
    return false;
  }
  for (const std::wstring& item : commandLineToArgv(regValueText(*image))) {
    out->argv.push_back(wideToUtf8(item));
  }
  if (out->argv.empty() || out->argv[0].empty()) {
    errno = ENOENT;
    return false;
  }
  out->program = findProgram(out->argv[0]).value_or(out->argv[0]);
  out->programBase = out->program.substr(out->program.rfind('/') + 1);
  out->pidFile = wideToUtf8(text(store, out->key, L"PidFile"));
  if (const uint64_t hint = number(store, out->key, L"WaitHint"); hint > 0 && hint <= UINT32_MAX) {
    out->waitHint = static_cast<uint32_t>(hint);
  }
  return true;
}

uint32_t pidFromFile(const std::string& path) {
  std::ifstream in(path);
  long long pid = 0;
  if (!(in >> pid) || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<uint32_t>(pid);
}

// A live process of the service's program; a pid that the system has given
// to another program since does not count.
bool isServiceProcess(uint32_t pid, const Definition& definition) {
  return pid != 0 && wideToUtf8(processModuleName(pid)) == definition.programBase;
}

// The environment entry that marks every process of one start: the
// starter and whatever it forks carry it, and nothing else does.
constexpr char kStartMarkName[] = "VELMO_SERVICE_START=";

std::string newStartMark() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string mark;
  for (unsigned char byte : bytes) {
    mark += kHex[byte >> 4];
    mark += kHex[byte & 15];
  }
  return mark;
}

bool environmentHolds(uint32_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string item;
  while (std::getline(in, item, '\0')) {
    if (item == entry) return true;
  }
  return false;
}

// The processes of one start: its starter and whatever it forks carry its
// mark in their environment, and nothing else does.
std::vector<uint32_t> processesOfStart(const std::string& mark) {
  std::vector<uint32_t> found;
  if (mark.empty()) return found;
  const std::string markEntry = kStartMarkName + mark;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(item->d_name, &end, 10);
    if (pid == 0 || *end != '\0' || pid > UINT32_MAX) continue;
    if (environmentHolds(static_cast<uint32_t>(pid), markEntry)) {
      found.push_back(static_cast<uint32_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Whether the daemon that the service's starter left is alive while it has
// not yet written its pid file: a process of the service's program file
// that belongs to this start. Another copy of the same program, such as a
// second web server run from the same folder by the same user, is not it.
bool daemonOfStartRuns(const Definition& definition, const std::string& mark) {
  char* real = ::realpath(definition.program.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string program = real;
  std::free(real);
  for (const uint32_t pid : processesOfStart(mark)) {
    if (wideToUtf8(processImagePath(pid)) == program) return true;
  }
  return false;
}

uint32_t servicePid(const RegistryStore& store, const Definition& definition) {
  if (!definition.pidFile.empty()) return pidFromFile(definition.pidFile);
  return static_cast<uint32_t>(number(store, definition.statusKey, kProcessId));
}

ServiceStatus statusOf(const RegistryStore& store, const Definition& definition) {
  ServiceStatus status;
  const uint32_t pid = servicePid(store, definition);
  if (isServiceProcess(pid, definition)) {
    const bool stopping = number(store, definition.statusKey, kStopPid) == pid;
    status.currentState = stopping ? kServiceStopPending : kServiceRunning;
    status.waitHint = stopping ? definition.waitHint : 0;
    status.processId = pid;
    return status;
  }
  const uint32_t starter = static_cast<uint32_t>(number(store, definition.statusKey, kStartPid));
  if (starter != 0) {
    const uint64_t since = number(store, definition.statusKey, kStartTime);
    const uint64_t now = wallClockMs();
    const bool inTime = now >= since && now - since < definition.waitHint;
    // A starter that has ended without leaving a process of the program
    // behind has failed: the service is stopped at once.
    if (isServiceProcess(starter, definition) ||
        (inTime && daemonOfStartRuns(definition,
                                     wideToUtf8(text(store, definition.statusKey, kStartMark))))) {
      status.currentState = kServiceStartPending;
      status.waitHint = definition.waitHint;
    }
  }
  return status;
}

// Ends a start that has not brought the service up: its processes
// `ofStart` (the starter and whatever it forked, daemons that left its
// session included) get SIGTERM. The status afterwards.
bool endProcessesOfStart(const RegistryStore& store, const Definition& definition,
                         const std::vector<uint32_t>& ofStart, ServiceStatus* status) {
  if (ofStart.empty()) {
    errno = EAGAIN;
    return false;
  }
  for (const uint32_t pid : ofStart) ::kill(static_cast<pid_t>(pid), SIGTERM);
  *status = statusOf(store, definition);
  if (status->currentState != kServiceStopped) status->currentState = kServiceStopPending;
  return true;
}

std::string startErrorsFile(const Definition& definition) {
  return definition.pidFile + ".start-errors";
}

// Runs on the reaping thread of startDetached, maybe after the manager and
// its store object are gone: it opens the store afresh. A service removed
// meanwhile (its Status key with it) is not made anew.
void recordEnd(const std::string& root, const std::wstring& statusKey, uint32_t pid,
               const ProcessExit& exit) {
  RegistryStore store(root);
  if (!store.keyExists(statusKey)) return;
  const std::string how = exit.exited ? "exit " + std::to_string(exit.exitCode)
                                      : "signal " + std::to_string(exit.signal);
  store.set(statusKey, kEnded, regString(utf8ToWide(std::to_string(pid) + " " + how)));
}

// The end recorded for process `pid`; a record of another process (an
// earlier start's, written late) is not its.
std::optional<ProcessExit> endOf(const RegistryStore& store, const std::wstring& statusKey,
                                 uint32_t pid) {
  std::istringstream ended(wideToUtf8(text(store, statusKey, kEnded)));
  uint32_t recorded = 0;
  std::string how;
  int number = 0;
  if (pid == 0 || !(ended >> recorded >> how >> number) || recorded != pid) return std::nullopt;
  ProcessExit exit;
  exit.exited = how == "exit";
  if (!exit.exited && how != "signal") return std::nullopt;
  (exit.exited ? exit.exitCode : exit.signal) = number;
  return exit;
}

}  // namespace

LocalServiceManager::LocalServiceManager(RegistryStore& store) : store_(store) {}

bool LocalServiceManager::openService(const std::wstring& name) {
  Definition definition;
  return loadDefinition(store_, name, &definition);
}

namespace {

// What keeps the service's state from this user, when it looks stopped: a
// pid file it may not read, or a process of the service (its recorded
// process or its starter) whose program it may not read, another user's.
// EACCES and that process (0 for the pid file), or 0 when nothing does.
int hiddenState(const RegistryStore& store, const Definition& definition, uint32_t* pid) {
  *pid = 0;
  if (!definition.pidFile.empty() && ::access(definition.pidFile.c_str(), R_OK) != 0 &&
      errno == EACCES) {
    return EACCES;
  }
  for (const uint32_t process :
       {servicePid(store, definition),
        static_cast<uint32_t>(number(store, definition.statusKey, kStartPid))}) {
    errno = 0;
    if (process != 0 && processImagePath(process).empty() && errno == EACCES) {
      *pid = process;
      return EACCES;
    }
  }
  return 0;
}

}  // namespace

bool LocalServiceManager::queryStatus(const std::wstring& name, ServiceStatus* status) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return false;
  *status = statusOf(store_, definition);
  if (status->currentState != kServiceStopped) return true;
  uint32_t hidden = 0;
  if (const int error = hiddenState(store_, definition, &hidden); error != 0) {
    status->processId = hidden;
    errno = error;
    return false;
  }
  return true;
}

bool LocalServiceManager::startService(const std::wstring& name,
                                       const std::vector<std::wstring>& args,
                                       ServiceStart* handedOut) {
  ServiceStart unused;
  ServiceStart& handed = handedOut != nullptr ? *handedOut : unused;
  handed = ServiceStart();
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return false;
  // Until this start is recorded, so that another starter sees it. A
  // starter that holds it for long (stopped in a debugger) is not waited
  // for without end: the start is refused (EWOULDBLOCK).
  const std::string lockFile = StartLock::storeLockFile(store_.root());
  const StartLock lock(lockFile, kStartLockWaitMs, [this](uint32_t ms) { sleepMs(ms); });
  if (!lock.held() && lock.error() == EWOULDBLOCK) {
    handed.busyStore = store_.root();
    handed.storeHolder = StartLock::holder(lockFile);
    errno = EWOULDBLOCK;
    return false;
  }
  // A lock that cannot be taken is no reason to start unlocked: two
  // starters would both see the service stopped. Only another user than
  // the store's owner, who has no lock of the owner's to take, goes on.
  if (!lock.held()) {
    handed.lockRefused = lock.refused();
    handed.lockFlaw = lock.flaw();
    if (lock.flaw() != StartLock::Flaw::kNotOwner) {
      errno = lock.error();
      return false;
    }
  }
  if (statusOf(store_, definition).currentState != kServiceStopped) {
    errno = EALREADY;
    return false;
  }
  DetachedStart start;
  start.path = definition.program;
  start.argv = definition.argv;
  for (const std::wstring& arg : args) start.argv.push_back(wideToUtf8(arg));
  start.workingFolder = "/";
  std::string mark;
  if (!definition.pidFile.empty()) {
    start.errorFile = startErrorsFile(definition);
    mark = newStartMark();
    start.environment.push_back(kStartMarkName + mark);
  }
  const auto refused = [&] {
    const int error = errno;
    handed.unrecordedIn = store_.root();
    errno = error;
    return false;
  };
  // Recorded before anything runs, in one write that also clears what an
  // earlier start left: a store that cannot record the start (read-only,
  // full) refuses it. The Status key exists before the program can end, so
  // that its end is recorded however soon that is.
  RegValueList record = {{kStartTime, regQword(wallClockMs())}};
  std::vector<std::wstring> cleared = {kProcessId, kStartPid, kStopPid, kEnded};
  if (mark.empty()) {
    cleared.push_back(kStartMark);
  } else {
    record.emplace_back(kStartMark, regString(utf8ToWide(mark)));
  }
  if (!store_.setValues(definition.statusKey, record, cleared)) return refused();
  start.onEnd = [root = store_.root(), key = definition.statusKey](
                    uint32_t pid, const ProcessExit& exit) { recordEnd(root, key, pid, exit); };
  const uint32_t pid = startDetached(start);
  if (pid == 0) return false;
  const wchar_t* started = definition.pidFile.empty() ? kProcessId : kStartPid;
  if (!store_.set(definition.statusKey, started, regDword(pid))) {
    // Nothing runs that the store does not know of: the start is ended at
    // once (its process is not reaped before it ends, so the pid is its).
    const int error = errno;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (const uint32_t other : processesOfStart(mark)) ::kill(static_cast<pid_t>(other), SIGKILL);
    errno = error;
    return refused();
  }
  handed.mark = mark;
  return true;
}

bool LocalServiceManager::stopService(const std::wstring& name, ServiceStatus* status) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return false;
  const ServiceStatus now = statusOf(store_, definition);
  const std::vector<uint32_t> ofStart =
      now.currentState == kServiceRunning
          ? std::vector<uint32_t>()
          : processesOfStart(wideToUtf8(text(store_, definition.statusKey, kStartMark)));
  if (now.currentState == kServiceStartPending ||
      (now.currentState == kServiceStopped && !ofStart.empty())) {
    return endProcessesOfStart(store_, definition, ofStart, status);
  }
  if (now.currentState == kServiceStopped) {
    errno = ESRCH;
    return false;
  }
  if (now.currentState != kServiceRunning) {
    errno = EAGAIN;
    return false;
  }
  if (::kill(static_cast<pid_t>(now.processId), SIGTERM) != 0) return false;
  store_.setValues(definition.statusKey, {{kStopPid, regDword(now.processId)}}, {kStartPid});
  *status = statusOf(store_, definition);
  return true;
}

bool LocalServiceManager::endStart(const std::wstring& name, const std::string& mark,
                                   ServiceStatus* status) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return false;
  const uint32_t state = statusOf(store_, definition).currentState;
  if (state == kServiceRunning || state == kServiceStopPending) {
    errno = EBUSY;
    return false;
  }
  // Only the processes that carry this start's mark: another starter's
  // start, under way or done, carries its own.
  const std::vector<uint32_t> ofStart = processesOfStart(mark);
  if (ofStart.empty()) {
    errno = ESRCH;
    return false;
  }
  return endProcessesOfStart(store_, definition, ofStart, status);
}

std::optional<std::vector<std::wstring>> LocalServiceManager::activeDependents(
    const std::wstring& name) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return std::nullopt;
  const std::wstring folded = toLowerAscii(name);
  std::vector<std::wstring> dependents;
  for (const std::wstring& other : store_.subKeys(kServicesKey)) {
    const auto depends = store_.get(serviceKey(other), L"DependOnService");
    if (!depends) continue;
    bool dependsOnIt = false;
    for (const std::wstring& item : regValueItems(*depends)) {
      dependsOnIt = dependsOnIt || toLowerAscii(item) == folded;
    }
    ServiceStatus status;
    if (dependsOnIt && queryStatus(other, &status) && status.currentState != kServiceStopped) {
      dependents.push_back(other);
    }
  }
  return dependents;
}

bool LocalServiceManager::createService(const std::wstring& name, const std::wstring& displayName,
                                        const std::wstring& imagePath) {
  if (!validName(name)) {
    errno = EINVAL;
    return false;
  }
  const std::wstring key = serviceKey(name);
  if (store_.keyExists(key)) {
    errno = EEXIST;
    return false;
  }
  return store_.set(key, L"ImagePath", regString(imagePath, kRegExpandSz)) &&
         store_.set(key, L"DisplayName", regString(displayName)) &&
         store_.set(key, L"Type", regDword(0x10)) &&       // own process
         store_.set(key, L"Start", regDword(3)) &&         // demand start
         store_.set(key, L"ErrorControl", regDword(1)) &&  // normal
         store_.set(key, L"ObjectName", regString(L"LocalSystem"));
}

std::string LocalServiceManager::lastStartErrors(const std::wstring& name) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition) || definition.pidFile.empty()) return {};
  // The end of it: what a failed start wrote last.
  constexpr std::streamoff kKept = 4096;
  std::ifstream in(startErrorsFile(definition), std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  in.seekg(size > kKept ? size - kKept : 0);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<ProcessExit> LocalServiceManager::lastStartEnd(const std::wstring& name) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return std::nullopt;
  const wchar_t* started = definition.pidFile.empty() ? kProcessId : kStartPid;
  return endOf(store_, definition.statusKey,
               static_cast<uint32_t>(number(store_, definition.statusKey, started)));
}

bool LocalServiceManager::lastStartRuns(const std::wstring& name) {
  Definition definition;
  if (!loadDefinition(store_, name, &definition)) return false;
  const wchar_t* started = definition.pidFile.empty() ? kProcessId : kStartPid;
  const uint32_t pid = static_cast<uint32_t>(number(store_, definition.statusKey, started));
  // A process that has ended, not yet reaped, has no image path.
  return pid != 0 && !endOf(store_, definition.statusKey, pid) && !processImagePath(pid).empty();
}

uint64_t LocalServiceManager::tickCountMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void LocalServiceManager::sleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ServiceControlManager& localServiceManager() {
  static LocalServiceManager manager(RegistryStore::instance());
  return manager;
}

}  // namespace platform
