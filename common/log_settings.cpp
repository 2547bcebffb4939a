#include "common/log_settings.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/text.h"

namespace vr_util {
namespace {

// VideoDebug is read into 16 bytes: 7 characters and the NUL.
constexpr size_t kVideoDebugBytes = 16;
constexpr size_t kVideoLogLevelBytes = 4;
constexpr unsigned kMaxLevel = 5;

}  // namespace

int regValueKind(uint32_t type) {
  switch (type) {
    case platform::kRegNone:
      return 0;
    case platform::kRegBinary:
      return 1;
    case platform::kRegDword:
      return 2;
    case platform::kRegQword:
      return 3;
    case platform::kRegSz:
      return 4;
    default:
      return -1;
  }
}

namespace {

// The product key's values as one reading gave them: the log values are
// taken from the same reading rather than each from a reading of its own.
class KeyValues {
 public:
  explicit KeyValues(const ProductKey& key) {
    if (key) readable_ = key.queryAll(&values_) == 0;
  }
  // Null when the value is missing or the key could not be read.
  const platform::RegValue* find(const wchar_t* name) const {
    return readable_ ? platform::findRegValue(values_, name) : nullptr;
  }

 private:
  platform::RegValueList values_;
  bool readable_ = false;
};

std::optional<bool> videoDebugOf(const platform::RegValue* value) {
  if (value == nullptr || regValueKind(value->type) != 4) return std::nullopt;
  if (value->data.size() > kVideoDebugBytes) return std::nullopt;
  const std::string bytes(value->data.begin(), value->data.end());
  std::wstring text = platform::utf16BytesToWide(bytes);
  const size_t nul = text.find(L'\0');
  // Sixteen bytes without a NUL would fill the buffer with no end: absent.
  if (nul == std::wstring::npos && value->data.size() == kVideoDebugBytes) return std::nullopt;
  if (nul != std::wstring::npos) text.resize(nul);
  if (platform::equalsIgnoreCase(text, L"true")) return true;
  if (platform::equalsIgnoreCase(text, L"false")) return false;
  return std::nullopt;
}

std::optional<unsigned> videoLogLevelOf(const platform::RegValue* value) {
  if (value == nullptr || value->data.size() > kVideoLogLevelBytes) return std::nullopt;
  uint32_t number = 0;
  for (size_t i = 0; i < value->data.size(); ++i) number |= uint32_t{value->data[i]} << (8 * i);
  return number > kMaxLevel ? kMaxLevel : number;
}

std::optional<std::wstring> videoLogPathOf(const platform::RegValue* value) {
  if (value == nullptr || regValueKind(value->type) != 4 || value->data.size() < 2) {
    return std::nullopt;
  }
  // The data less its terminating NUL; an odd last byte has no place in
  // the text and is dropped.
  const size_t units = value->data.size() / 2 - 1;
  const std::string bytes(value->data.begin(), value->data.begin() + units * 2);
  return platform::utf16BytesToWide(bytes);
}

// readLogSettings from a reading of an open product key.
bool logSettingsOf(const KeyValues& values, unsigned* level) {
  const std::optional<unsigned> configured = videoLogLevelOf(values.find(L"VideoLogLevel"));
  const std::optional<bool> debug = videoDebugOf(values.find(L"VideoDebug"));
  if (level != nullptr) *level = configured ? *configured : debug ? 3 : 1;
  return debug.value_or(true);
}

}  // namespace

std::optional<unsigned> readVideoLogLevel(const ProductKey& key) {
  platform::RegValue value;
  if (key.query(L"VideoLogLevel", &value) != 0) return std::nullopt;
  return videoLogLevelOf(&value);
}

std::optional<std::wstring> readVideoLogPath() {
  const ProductKey key = openProductKey();
  if (!key) return std::nullopt;
  platform::RegValue value;
  if (key.query(L"VideoLogPath", &value) != 0) return std::nullopt;
  return videoLogPathOf(&value);
}

bool readLogSettings(unsigned* level) {
  const ProductKey key = openProductKey();
  if (!key) return false;
  return logSettingsOf(KeyValues(key), level);
}

// Never destroyed: a log made on a thread that outlives main (a player made
// while the process exits) still subscribes to it. Its worker then ends
// with the process.
LogLevelWatcher& LogLevelWatcher::instance() {
  static LogLevelWatcher* const watcher = new LogLevelWatcher;
  return *watcher;
}

boost::signals2::connection LogLevelWatcher::connectLevelChanged(
    const LevelSignal::slot_type& slot) {
  return instance().levelChanged.connect(slot);
}

boost::signals2::connection LogLevelWatcher::connectPathChanged(const PathSignal::slot_type& slot) {
  return instance().pathChanged.connect(slot);
}

LogLevelWatcher::LogLevelWatcher() { start(); }

LogLevelWatcher::~LogLevelWatcher() { stop(); }

void LogLevelWatcher::start() {
  std::lock_guard<std::mutex> hold(control_);
  if (worker_.joinable()) return;
  const ProductKey key = openProductKey();
  // Without a product key there is nothing to watch, and no worker.
  if (!key) return;
  // Armed before the first readings, so that a change made while they are
  // taken is still reported.
  watch_ = std::make_unique<platform::RegistryWatch>(key.store(), key.path(), key.view());
  stopFlag_ = false;
  Baseline first;
  const KeyValues values(key);
  first.enabled = logSettingsOf(values, &first.level);
  first.path = videoLogPathOf(values.find(L"VideoLogPath")).value_or(std::wstring());
  worker_ = std::thread(&LogLevelWatcher::run, this, watch_.get(), std::move(first));
}

void LogLevelWatcher::stop() {
  std::lock_guard<std::mutex> hold(control_);
  if (worker_.joinable()) {
    stopFlag_ = true;
    if (watch_) watch_->cancel();
    worker_.join();
  }
  watch_.reset();
}

void LogLevelWatcher::run(platform::RegistryWatch* watch, Baseline last) {
  try {
    while (!stopFlag_) {
      if (watch->wait() != platform::RegistryWatch::Result::kChanged) break;
      if (stopFlag_) break;

      // One reading for the three values. Without a product key the log
      // is off at level 1, and the root stays where it is.
      const ProductKey key = openProductKey();
      const KeyValues values(key);
      unsigned level = 1;
      const bool enabled = key && logSettingsOf(values, &level);
      if (enabled != last.enabled || level != last.level) {
        last.enabled = enabled;
        last.level = level;
        levelChanged(level, enabled);
      }
      // An emptied or removed value keeps the root where it is.
      std::wstring path = videoLogPathOf(values.find(L"VideoLogPath")).value_or(std::wstring());
      if (!path.empty() && path != last.path) {
        last.path = path;
        pathChanged(path);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LogLevelWatcher thread failed: %s\n", e.what());
  }
}

}  // namespace vr_util
