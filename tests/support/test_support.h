// Small helpers shared by the unit tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/registry.h"

namespace test_support {

// A folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Of a file or folder (not followed when a link): owner, group, mode,
// links and what it holds (a file's bytes, a folder's names), so that any
// change shows.
inline std::string portrait(const std::string& path) {
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return "missing";
  std::string text = std::to_string(item.st_uid) + " " + std::to_string(item.st_gid) + " " +
                     std::to_string(item.st_mode) + " " + std::to_string(item.st_nlink) + ":";
  if (S_ISREG(item.st_mode)) return text + readFile(path);
  std::vector<std::string> names;
  std::error_code error;
  if (S_ISDIR(item.st_mode)) {
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) text += " " + name;
  return text;
}

// Text of a file with CR LF turned back into LF.
inline std::string readTextFile(const std::string& path) {
  std::string bytes = readFile(path);
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

// True when the parts appear in the text in this order.
inline ::testing::AssertionResult inOrder(const std::string& text,
                                          const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure()
             << "\"" << part << "\" missing after offset " << at << " in:\n"
             << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// A kernel-object name no other test process uses.
inline std::wstring uniqueObjectName(const wchar_t* what) {
  return std::wstring(L"velmo_test_") + what + L"_" + std::to_wstring(getpid());
}

// Whether /dev/shm holds the entry (a named semaphore or shared memory
// object); its permission bits go to *mode.
inline bool shmEntryExists(const std::string& entry, mode_t* mode = nullptr) {
  struct stat st {};
  if (stat(("/dev/shm/" + entry).c_str(), &st) != 0) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

// A clock the test moves by hand; installed for the object's lifetime.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {
    platform::setClockForTesting([this] { return now_; });
  }
  ~ManualClock() { platform::setClockForTesting(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(std::chrono::milliseconds step) { now_ += step; }
  void set(std::chrono::system_clock::time_point tp) { now_ = tp; }

 private:
  std::chrono::system_clock::time_point now_;
};

// Seconds since 1970 of a UTC wall-clock time (tests run with TZ=UTC).
inline std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

inline void useTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Turns the daily logs of the programs a test starts on: a registry store
// under `folder` with the full product's key (logging on, level 3), and the
// log root `folder`/logs. The environment is restored with the object.
class ProductLogging {
 public:
  explicit ProductLogging(const std::filesystem::path& folder) {
    const std::string registry = (folder / "registry").string();
    platform::RegistryStore store(registry);
    store.set(L"HKLM\\SOFTWARE\\VELMO\\VIREO_PRO\\INSTALLPATH", L"Path",
              platform::regString(L"/opt/velmo"));
    store.set(L"HKLM\\SOFTWARE\\VELMO\\VIREO_PRO", L"VideoDebug", platform::regString(L"true"));
    store.set(L"HKLM\\SOFTWARE\\VELMO\\VIREO_PRO", L"VideoLogLevel", platform::regDword(3));
    keep("VELMO_REGISTRY_ROOT", registry);
    keep("VELMO_LOG_ROOT", (folder / "logs").string());
    keep("VELMO_RUN_DIR", (folder / "run").string());
  }
  ~ProductLogging() {
    for (const auto& [name, value] : saved_) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  ProductLogging(const ProductLogging&) = delete;
  ProductLogging& operator=(const ProductLogging&) = delete;

 private:
  void keep(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? old : "");
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace test_support
