// The log values of the product key and the thread that watches them.
//
// VideoDebug (REG_SZ "true"/"false", any case) switches logging on or off,
// VideoLogLevel (any type of at most 4 bytes, little-endian, capped at 5)
// sets the level, VideoLogPath (REG_SZ) names the root of the daily logs.
// Registry failures never raise: they read as an absent value.
//
// LogLevelWatcher: one per module (instance()), started by the first
// subscription. Its thread sleeps until a value of the product key changes
// and then fires levelChanged when the level or the switch differ from what
// it last saw, and pathChanged when VideoLogPath holds a new non-empty text.
// Slots run on the watcher's thread.
#pragma once

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/product_install.h"

namespace vr_util {

// REG_NONE 0, REG_BINARY 1, REG_DWORD 2, REG_QWORD 3, REG_SZ 4, others -1.
int regValueKind(uint32_t type);

std::optional<unsigned> readVideoLogLevel(const ProductKey& key);
// Opens the product key itself.
std::optional<std::wstring> readVideoLogPath();
// Whether logging is on, and the level through `level` (unless null).
// REQUIRES: *level preset by the caller (1); without a product key the
// result is false and *level is left as it was.
bool readLogSettings(unsigned* level);

class LogLevelWatcher {
 public:
  using LevelSignal = boost::signals2::signal<void(unsigned level, bool enabled)>;
  using PathSignal = boost::signals2::signal<void(const std::wstring& path)>;

  // The module's watcher: built and started on first use, never destroyed
  // (any thread may subscribe until the process ends, which ends its
  // worker).
  static LogLevelWatcher& instance();
  // Subscribe to the module's watcher (building it when needed).
  static boost::signals2::connection connectLevelChanged(const LevelSignal::slot_type& slot);
  static boost::signals2::connection connectPathChanged(const PathSignal::slot_type& slot);

  // A watcher of its own, started at once. Takes the first readings of the
  // product key before it returns, so every later change is reported.
  LogLevelWatcher();
  // Stops; the connections are dropped with the signals.
  ~LogLevelWatcher();
  LogLevelWatcher(const LogLevelWatcher&) = delete;
  LogLevelWatcher& operator=(const LogLevelWatcher&) = delete;

  // Nothing when the worker already runs (an ended worker counts until
  // stop()).
  void start();
  // Wakes the worker's wait at once and joins it. A stopped watcher stays
  // stopped until start().
  void stop();

  LevelSignal levelChanged;
  PathSignal pathChanged;

 private:
  struct Baseline {
    unsigned level = 1;
    bool enabled = false;
    std::wstring path;
  };
  void run(platform::RegistryWatch* watch, Baseline last);

  std::mutex control_;  // start() and stop()
  std::thread worker_;
  // Stands for the open product key: cancelling it ends the wait.
  std::unique_ptr<platform::RegistryWatch> watch_;
  std::atomic<bool> stopFlag_{false};
};

}  // namespace vr_util
