// vr_util::VireoLog: the daily log every program installs as its
// process-wide log.
//
// One file per process and local day:
//   <root>/<log name>/<YYYY-MM-DD>/[<file base>_]<pid>.log
// The first line of a new day moves the log to that day's file by itself.
//
// A registry-controlled log follows the product key's log values while the
// program runs (see log_settings.h): on or off, its level, and its root once
// VideoLogPath changes. Until then its root is the default log root:
// VELMO_LOG_ROOT when set, else the running program's folder followed by
// "videolog" (its parent's when the folder is named "VideoComponent"), so
// the programs of one product share one log root. A fixed log is always on,
// with the root and level its creator gives.
//
// Thread-safety: any thread may call anything. Lock order: the daily-log
// lock first, the log lock second. The split by date runs inside the log
// lock, so the root, the file base and the date callback have a lock of
// their own that is only held to copy or replace them. The watcher's slots
// run on the watcher's thread; destroying the log waits for a slot that is
// running on it.
#pragma once

#include <boost/signals2/connection.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/locker.h"
#include "common/log.h"

namespace vr_util {

class LogLevelWatcher;

class VireoLog : public Log {
 public:
  // Registry-controlled, subscribed to the module's watcher.
  VireoLog(const std::wstring& name, bool openNow);
  // Registry-controlled, subscribed to the given watcher.
  // REQUIRES: the watcher outlives the log.
  VireoLog(const std::wstring& name, bool openNow, LogLevelWatcher& watcher);
  // Fixed: always on. An empty root gives paths relative to the current
  // folder.
  VireoLog(const std::wstring& name, const std::wstring& root, int level, bool openNow);
  VireoLog(const std::wstring& name, const std::wstring& root, const std::wstring& fileBase,
           int level, bool openNow);
  ~VireoLog() override;

  // Opens today's file when the log is on (creating its folders). False
  // when the log is off or the file cannot be opened; failures are logged,
  // not thrown.
  bool openToday();
  // Whether the log writes files; a registry-controlled log asks the
  // product key the first time.
  bool isEnabled();
  // Renames the open file in its folder (never over an existing file) and
  // reopens it; on a closed log only stores the base name.
  void setFileBaseName(const std::wstring& base);
  void resetFileBaseName();

  // Stores the callback called after each split by date.
  DateChangeCallback setDateChangeCallback(DateChangeCallback callback) override;

  boost::signals2::connection connectLevelChanged(
      const std::function<void(Log::TraceCategory)>& slot);
  boost::signals2::connection connectPathChanged(
      const std::function<void(const std::wstring&)>& slot);

  std::wstring name() const;
  std::wstring root() const;
  std::wstring fileBaseName() const;
  // The next file opened goes under this root.
  void setRoot(const std::wstring& root);
  // The stored switch, without asking the registry.
  bool enabledFlag() const;
  void restoreDefaultRoot();
  // Applies the product key's level when it is found; *level (when given)
  // receives it (1 without a key). Does not switch the log.
  bool rereadLogSettings(unsigned* level);

  // The watcher's slots.
  void onLevelChanged(unsigned level, bool enabled);
  void onPathChanged(const std::wstring& path);

  // The base name of the running program (its extension cut); *folder, when
  // given, receives the folder that holds it.
  static std::wstring moduleBaseName(std::wstring* folder = nullptr);
  // [base_]<pid>.log
  static std::wstring logFileName(const std::wstring& base);
  // VELMO_LOG_ROOT when set and not empty, else programLogRoot of the
  // running program's folder.
  static std::wstring defaultLogRoot();
  // <folder>/videolog, or <parent>/videolog when the folder's last element
  // is exactly "VideoComponent".
  static std::wstring programLogRoot(const std::wstring& programFolder);

 private:
  struct Signals;
  struct SlotGate;

  VireoLog(const std::wstring& name, const std::wstring& root, const std::wstring& fileBase,
           int level, bool openNow, LogLevelWatcher* watcher);
  void setup(bool openNow, LogLevelWatcher* watcher);
  void onDateChanged(Log& log, const platform::SystemTime& time);
  std::wstring logFileBaseName(const std::wstring& candidate) const;
  std::wstring dailyFilePath(const std::wstring& root, uint16_t year, uint16_t month, uint16_t day,
                             const std::wstring& base) const;
  std::wstring todayFilePath() const;
  void resetDefaultRoot();
  std::wstring currentFileBase() const;

  std::wstring logName_;
  // Guards the two flags and serialises opening and renaming.
  mutable locker_space::c_aux_locker dailyLock_;
  // Guards what follows up to the flags; never held while taking another.
  mutable std::mutex fieldsLock_;
  std::wstring logRoot_;
  DateChangeCallback userDateCallback_;
  std::wstring fileBase_;
  bool stateKnown_ = false;
  bool enabled_ = false;
  std::unique_ptr<Signals> signals_;
  std::shared_ptr<SlotGate> gate_;
};

}  // namespace vr_util
