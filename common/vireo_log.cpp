/*
 * Writes a Log into one file per day, at root/name/date/base_pid.log. enabled_ and stateKnown_ are
 * guarded by dailyLock_, and the root, the file base and the user's date callback by fieldsLock_.
 * A log built with a LogLevelWatcher starts disabled and with an unknown state. The first
 * isEnabled reads the log settings, and the watcher's slots then switch the log on or off and move
 * its root. They reach the log only through a SlotGate, which the destructor closes. Log's
 * date-change callback reopens the file under the new day's folder.
 */
#include "common/vireo_log.h"

#include <boost/signals2/signal.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "common/log_settings.h"
#include "platform/file_rename.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace vr_util {
namespace {

using Hold = locker_space::CScopedLock<locker_space::c_aux_locker>;
using Fields = std::lock_guard<std::mutex>;

// Only '/' counts as a separator, so a backslash stays part of a name.
bool isSeparator(wchar_t c) { return c == L'/'; }

// Path joining: a separator between two parts unless the left one is empty
// or already ends in one, or the right one starts with one.
std::wstring joinPath(const std::wstring& left, const std::wstring& right) {
  // For example, ("/var/log", "app") gives "/var/log/app", ("/var/", "app") gives "/var/app", and
  // ("", "app") gives "app".
  if (left.empty() || isSeparator(left.back()) || (!right.empty() && isSeparator(right[0]))) {
    return left + right;
  }
  return left + L"/" + right;
}

std::wstring folderOf(const std::wstring& path) {
  // "/a/b.log" gives "/a", while "b.log" and "/b.log" both give an empty folder.
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring dateFolder(uint16_t year, uint16_t month, uint16_t day) {
  char text[12];
  // The year is not padded, and month and day take two digits each, as in "7-03-09".
  std::snprintf(text, sizeof text, "%hu-%02hu-%02hu", year, month, day);
  return platform::utf8ToWide(text);
}

}  // namespace

// The signals re-sent to this log's own subscribers, and the scoped connections to the watcher,
// which disconnect when Signals is destroyed.
struct VireoLog::Signals {
  boost::signals2::scoped_connection levelConnection;
  boost::signals2::scoped_connection pathConnection;
  boost::signals2::signal<void(const std::wstring&)> pathChanged;
  boost::signals2::signal<void(Log::TraceCategory)> levelChanged;
};

// The watcher's slots reach the log through the gate. Destruction closes it
// under its mutex, which a running slot holds for its whole run, so no slot
// can still be inside a log that is being destroyed.
struct VireoLog::SlotGate {
  std::mutex mutex;
  VireoLog* log = nullptr;
};

// The root stays empty here and is filled with the default by the first isEnabled.
VireoLog::VireoLog(const std::wstring& name, bool openNow)
    : VireoLog(name, std::wstring(), moduleBaseName(), Error, openNow,
               &LogLevelWatcher::instance()) {}

VireoLog::VireoLog(const std::wstring& name, bool openNow, LogLevelWatcher& watcher)
    : VireoLog(name, std::wstring(), moduleBaseName(), Error, openNow, &watcher) {}

// Without a watcher, setup marks the log enabled at once.
VireoLog::VireoLog(const std::wstring& name, const std::wstring& root, int level, bool openNow)
    : VireoLog(name, root, moduleBaseName(), level, openNow, nullptr) {}

VireoLog::VireoLog(const std::wstring& name, const std::wstring& root, const std::wstring& fileBase,
                   int level, bool openNow)
    : VireoLog(name, root, fileBase, level, openNow, nullptr) {}

VireoLog::VireoLog(const std::wstring& name, const std::wstring& root, const std::wstring& fileBase,
                   int level, bool openNow, LogLevelWatcher* watcher)
    : Log(level),
      logName_(name.empty() ? moduleBaseName() : name),
      logRoot_(root),
      signals_(std::make_unique<Signals>()),
      gate_(std::make_shared<SlotGate>()) {
  // This runs in the body because logFileBaseName compares against logName_, which must already be
  // set. A base equal to the log name becomes empty.
  fileBase_ = logFileBaseName(fileBase);
  // The gate must point at this log before setup connects the slots that read it.
  gate_->log = this;
  setup(openNow, watcher);
}

// Disconnecting first stops new slot calls. Taking the gate mutex then waits for a slot already
// running, and clearing gate->log turns away any later one.
VireoLog::~VireoLog() {
  signals_->levelConnection.disconnect();
  signals_->pathConnection.disconnect();
  {
    std::lock_guard<std::mutex> wait(gate_->mutex);
    gate_->log = nullptr;
  }
  Log::setDateChangeCallback(nullptr);
  signals_.reset();
}

// With a watcher, stateKnown_ false makes the first isEnabled read the settings. Each slot holds
// its own shared_ptr to the gate, so the gate outlives the log.
void VireoLog::setup(bool openNow, LogLevelWatcher* watcher) {
  if (watcher != nullptr) {
    enabled_ = false;
    stateKnown_ = false;
    std::shared_ptr<SlotGate> gate = gate_;
    signals_->levelConnection = watcher->levelChanged.connect([gate](unsigned level, bool on) {
      std::lock_guard<std::mutex> hold(gate->mutex);
      if (gate->log != nullptr) gate->log->onLevelChanged(level, on);
    });
    signals_->pathConnection = watcher->pathChanged.connect([gate](const std::wstring& path) {
      std::lock_guard<std::mutex> hold(gate->mutex);
      if (gate->log != nullptr) gate->log->onPathChanged(path);
    });
  } else {
    enabled_ = true;
    stateKnown_ = true;
  }
  Log::setDateChangeCallback(
      [this](Log& log, const platform::SystemTime& time) { onDateChanged(log, time); });
  if (openNow) openToday();
}

// openToday calls this while it already holds dailyLock_.
bool VireoLog::isEnabled() {
  Hold hold(dailyLock_);
  if (stateKnown_) return enabled_;
  {
    Fields fields(fieldsLock_);
    if (logRoot_.empty()) logRoot_ = defaultLogRoot();
  }
  unsigned level = Error;
  enabled_ = readLogSettings(&level);
  stateKnown_ = true;
  setLevel(static_cast<int>(level));
  return enabled_;
}

// The path is computed under the lock, and the file is opened outside it. If the first open fails,
// the parent folder is created and the open is tried once more. Any exception is logged and
// returns false.
bool VireoLog::openToday() {
  try {
    std::wstring path;
    {
      Hold hold(dailyLock_);
      if (!isEnabled()) return false;
      path = todayFilePath();
    }
    if (open(path)) return true;
    createParentFolder(path);
    return open(path);
  } catch (const std::exception& e) {
    print(Error, "Can't open log (%s)", e.what());
    return false;
  }
}

// The root and base are copied under the lock so they can be used after it is released. The first
// Notice goes into the old file before the switch, and the second goes into the new file.
void VireoLog::onDateChanged(Log& log, const platform::SystemTime& time) {
  try {
    const std::wstring oldPath = log.fileName();
    std::wstring root, base;
    {
      Fields fields(fieldsLock_);
      root = logRoot_;
      base = fileBase_;
    }
    const std::wstring newPath = dailyFilePath(root, time.wYear, time.wMonth, time.wDay, base);
    createParentFolder(newPath);
    const std::string newNarrow = platform::wideToUtf8(newPath);
    const std::string oldNarrow = platform::wideToUtf8(oldPath);
    print(Notice, "Split of the log file by date. See next file: %s", newNarrow.c_str());
    open(newPath);
    print(Notice, "Split of the log file by date. See previous file: %s", oldNarrow.c_str());
    // The user's callback is copied under the lock and called outside it, so the callback may call
    // setDateChangeCallback without deadlocking on the non-recursive mutex.
    DateChangeCallback user;
    {
      Fields fields(fieldsLock_);
      user = userDateCallback_;
    }
    if (user) user(log, time);
  } catch (const std::exception& e) {
    print(Error, "Can't create log directory %s", e.what());
  }
}

// The log opens today's file when it is enabled and closed, and closes it when it is disabled and
// open. In every other case it is left as it is.
void VireoLog::onLevelChanged(unsigned level, bool enabled) {
  signals_->levelChanged(static_cast<Log::TraceCategory>(level));
  {
    Hold hold(dailyLock_);
    enabled_ = enabled;
  }
  setLevel(static_cast<int>(level));
  const bool open = isOpen();
  if (enabled && !open) {
    openToday();
  } else if (!enabled && open) {
    close();
  }
}

void VireoLog::onPathChanged(const std::wstring& path) {
  signals_->pathChanged(path);
  {
    Fields fields(fieldsLock_);
    logRoot_ = path;
  }
  close();
  openToday();
}

// A closed log only records the base. An open log renames its current file in place and reopens
// it: with pid 42, "…/app_42.log" becomes "…/svc_42.log" for base "svc". If the rename fails,
// logging goes on under the old name and the old base. If the reopen under the new base fails, the
// previous base is restored.
void VireoLog::setFileBaseName(const std::wstring& base) {
  Hold hold(dailyLock_);
  const std::wstring previous = currentFileBase();
  if (!isOpen()) {
    Fields fields(fieldsLock_);
    fileBase_ = base;
    return;
  }
  if (base == previous) return;

  ScopedLockHandle logHold = scopedLock();
  const std::wstring oldPath = fileName();
  const std::wstring newPath = joinPath(folderOf(oldPath), logFileName(base));
  if (!close()) return;
  if (platform::renameNoReplace(platform::wideToUtf8(oldPath), platform::wideToUtf8(newPath)) !=
      0) {
    openToday();  // logging goes on under the old name
    return;
  }
  {
    Fields fields(fieldsLock_);
    fileBase_ = base;
  }
  if (!openToday()) {
    Fields fields(fieldsLock_);
    fileBase_ = previous;
  }
}

void VireoLog::resetFileBaseName() { setFileBaseName(logFileBaseName(moduleBaseName())); }

// Swaps the new callback in and returns the previous one.
Log::DateChangeCallback VireoLog::setDateChangeCallback(DateChangeCallback callback) {
  {
    Fields fields(fieldsLock_);
    std::swap(userDateCallback_, callback);
  }
  return callback;
}

boost::signals2::connection VireoLog::connectLevelChanged(
    const std::function<void(Log::TraceCategory)>& slot) {
  return signals_->levelChanged.connect(slot);
}

boost::signals2::connection VireoLog::connectPathChanged(
    const std::function<void(const std::wstring&)>& slot) {
  return signals_->pathChanged.connect(slot);
}

std::wstring VireoLog::name() const { return logName_; }

std::wstring VireoLog::root() const {
  Fields fields(fieldsLock_);
  return logRoot_;
}

std::wstring VireoLog::fileBaseName() const { return currentFileBase(); }

std::wstring VireoLog::currentFileBase() const {
  Fields fields(fieldsLock_);
  return fileBase_;
}

void VireoLog::setRoot(const std::wstring& root) {
  Fields fields(fieldsLock_);
  logRoot_ = root;
}

bool VireoLog::enabledFlag() const {
  Hold hold(dailyLock_);
  return enabled_;
}

void VireoLog::restoreDefaultRoot() { resetDefaultRoot(); }

// Sets the level only when the settings enable logging, and never changes enabled_.
bool VireoLog::rereadLogSettings(unsigned* level) {
  unsigned found = Error;
  const bool enabled = readLogSettings(&found);
  if (level != nullptr) *level = found;
  if (enabled) setLevel(static_cast<int>(found));
  return enabled;
}

// "/opt/pro/WebCgiGate.bin" gives "WebCgiGate" with the folder "/opt/pro". Only the last dot of
// the file name is cut, so "a.b.c" gives "a.b".
std::wstring VireoLog::moduleBaseName(std::wstring* folder) {
  const std::wstring path = platform::currentImagePath();
  const size_t slash = path.rfind(L'/');
  if (folder != nullptr)
    *folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
  std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind(L'.');
  if (dot != std::wstring::npos) base.resize(dot);
  return base;
}

// With pid 42, base "svc" gives "svc_42.log" and an empty base gives "42.log".
std::wstring VireoLog::logFileName(const std::wstring& base) {
  const std::wstring pid = std::to_wstring(platform::currentProcessId()) + L".log";
  return base.empty() ? pid : base + L"_" + pid;
}

// A non-empty VELMO_LOG_ROOT wins. Otherwise the root is derived from the executable's folder.
std::wstring VireoLog::defaultLogRoot() {
  const char* configured = std::getenv("VELMO_LOG_ROOT");
  if (configured != nullptr && *configured != '\0') return platform::utf8ToWide(configured);
  std::wstring folder;
  moduleBaseName(&folder);
  return programLogRoot(folder);
}

// "/opt/pro/VideoComponent" gives "/opt/pro/videolog". "/VideoComponent" keeps the root "/" and
// gives "/videolog", and a bare "VideoComponent" gives "videolog".
std::wstring VireoLog::programLogRoot(const std::wstring& programFolder) {
  std::wstring root = programFolder;
  // Exact element comparison: "videocomponent" is an ordinary folder.
  const size_t slash = root.rfind(L'/');
  const std::wstring last = slash == std::wstring::npos ? root : root.substr(slash + 1);
  if (!root.empty() && last == L"VideoComponent") {
    root = slash == std::wstring::npos ? std::wstring() : root.substr(0, slash);
    if (root.empty() && slash == 0) root = L"/";
  }
  return joinPath(root, L"videolog");
}

std::wstring VireoLog::logFileBaseName(const std::wstring& candidate) const {
  // The comparison ignores case, so with log name "WebCgiGate" the candidate "webcgigate" yields
  // an empty base and the file is named just "42.log".
  return platform::equalsIgnoreCase(candidate, logName_) ? std::wstring() : candidate;
}

std::wstring VireoLog::dailyFilePath(const std::wstring& root, uint16_t year, uint16_t month,
                                     uint16_t day, const std::wstring& base) const {
  // root, then the log name, then the date folder, then the file name.
  return joinPath(joinPath(joinPath(root, logName_), dateFolder(year, month, day)),
                  logFileName(base));
}

std::wstring VireoLog::todayFilePath() const {
  // The local time is read before the lock is taken.
  const platform::SystemTime today = platform::getLocalTime();
  Fields fields(fieldsLock_);
  return dailyFilePath(logRoot_, today.wYear, today.wMonth, today.wDay, fileBase_);
}

void VireoLog::resetDefaultRoot() {
  Fields fields(fieldsLock_);
  logRoot_ = defaultLogRoot();
}

}  // namespace vr_util
