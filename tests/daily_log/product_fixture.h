// A product key in a registry store of its own, for the tests of the daily
// log and the product lookup. Each test gets fresh folders for the store,
// the product lock files (VELMO_RUN_DIR) and the default log root
// (VELMO_LOG_ROOT).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/product_install.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace daily_log_test {

constexpr wchar_t kProKey[] = L"HKLM\\SOFTWARE\\VELMO\\VIREO_PRO";
constexpr wchar_t kProPathKey[] = L"HKLM\\SOFTWARE\\VELMO\\VIREO_PRO\\INSTALLPATH";
constexpr wchar_t kLiteKey[] = L"HKLM\\SOFTWARE\\VELMO\\VireoVideoLite";

inline std::wstring wide(const std::string& text) { return platform::utf8ToWide(text); }
inline std::string narrow(const std::wstring& text) { return platform::wideToUtf8(text); }

// Registry data of a text with the given number of bytes: the UTF-16 text,
// zero-padded or cut.
inline platform::RegValue sizedText(const std::wstring& text, size_t bytes,
                                    uint32_t type = platform::kRegSz) {
  std::string data = platform::wideToUtf16Bytes(text, false);
  data.resize(bytes, '\0');
  return platform::RegValue{type, std::vector<uint8_t>(data.begin(), data.end())};
}

class ProductRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMO_RUN_DIR", runDir().c_str(), 1);
    ::setenv("VELMO_LOG_ROOT", logRoot().c_str(), 1);
    vr_util::setProductRegistryForTesting(&store_);
  }
  void TearDown() override {
    vr_util::setProductRegistryForTesting(nullptr);
    ::unsetenv("VELMO_RUN_DIR");
    ::unsetenv("VELMO_LOG_ROOT");
  }

  std::string runDir() const { return dir_.file("run"); }
  std::string logRoot() const { return dir_.file("videolog"); }

  // The full product installed in `folder` (its key holds the log values).
  void installPro(const std::string& folder) {
    ASSERT_TRUE(store_.set(kProPathKey, L"Path", platform::regString(wide(folder))));
  }
  void installLite(const std::string& folder) {
    ASSERT_TRUE(store_.set(kLiteKey, L"InstallPath", platform::regString(wide(folder))));
  }
  void setProValue(const std::wstring& name, const platform::RegValue& value) {
    ASSERT_TRUE(store_.set(kProKey, name, value));
  }

  test_support::TempDir dir_;
  platform::RegistryStore store_{dir_.file("registry")};
};

// Events handed from the watcher's thread to the test's.
template <class T>
class EventQueue {
 public:
  void push(T event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(std::move(event));
    ready_.notify_all();
  }
  // The next event; nullopt when none comes within a generous bound that
  // only guards against a hang.
  std::optional<T> next() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!ready_.wait_for(hold, std::chrono::seconds(30), [this] { return !events_.empty(); })) {
      return std::nullopt;
    }
    T event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> events_;
};

}  // namespace daily_log_test
