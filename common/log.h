// vr_util::Log: one text log file.
//
// Each call writes one line "(hh:mm:ss.mmm) <thread>|<level>| text". A line
// repeated by the same thread is folded into progress marks and a count; a
// banner marks every session (file opened) and every change of the local
// date; notices of the log itself (level -1) are written at any level.
// The file format is described in docs/log_format.md.
//
// Thread-safety: every operation may be called from any thread; one
// re-entrant lock (the log lock) serialises them.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/locker.h"
#include "platform/clock.h"

namespace vr_util {

namespace log_detail {
template <class T>
void put(std::ostream& os, const T& value) {
  os << value;
}
// A nanosecond span as hours:minutes:seconds.nanoseconds.
void put(std::ostream& os, std::chrono::nanoseconds span);
}  // namespace log_detail

class Log {
 public:
  enum TraceCategory : int32_t {
    Notice = -1,
    Fatal = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Debug = 4,
    Trace = 5,
  };
  using DateChangeCallback = std::function<void(Log&, const platform::SystemTime&)>;

  Log();
  explicit Log(int level);
  // REQUIRES when createFolders: the folder chain can be created, or the
  // boost::filesystem exception leaves the constructor.
  explicit Log(const std::wstring& path, int level = Info, bool createFolders = false);
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  bool open(const std::wstring& path);
  void openStdout();
  bool close();

  void write(int level, const char* text);
  void vprint(int level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  void print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Composes the values with the stream's own output into one line, only
  // when the level passes.
  template <class... Ts>
  void stream(int level, const Ts&... values) {
    if (level > this->level()) return;
    std::string text;
    {
      locker_space::CScopedLock<locker_space::c_aux_locker> hold(scratch_.locker());
      std::ostringstream& scratch = scratch_ ? *scratch_ : scratch_.emplace();
      scratch.str(std::string());
      scratch.clear();
      (log_detail::put(scratch, values), ...);
      text = scratch.str();
    }
    write(level, text.c_str());
  }
  template <class... Ts>
  void streamDebug(const char* text, const std::string& detail) {
    stream(Debug, text, detail);
  }

  int level() const;
  bool isEnabledFor(int level) const;
  int setLevel(int level);
  bool flush();
  bool isOpen() const;
  bool isStdout() const;

  std::wstring fileName() const;
  std::string fileNameA() const;
  const char* fileNameC() const;

  void setStartupText(std::string text);
  virtual DateChangeCallback setDateChangeCallback(DateChangeCallback callback);
  ScopedLockHandle scopedLock();

  static const char* levelName(int index);
  static constexpr int levelCount() { return 6; }

 protected:
  std::recursive_mutex& lockSection() const { return *section_; }
  // Creates the folders above the file `path` where they are missing.
  // Throws std::filesystem::filesystem_error when one cannot be created.
  static void createParentFolder(const std::wstring& path);

 private:
  struct RepeatRecord {
    uint32_t count = 0;
    platform::FileTime mark = 0;
    std::string text;
    uint32_t threadId = 0;
  };

  bool startSession(FILE* stream, const std::wstring& path, bool isStdout);
  void writeNotice(const std::string& text);
  void endCurrentLine();
  void writeDayBanner(const platform::SystemTime& now);
  void foldRepeat(const platform::SystemTime& now);
  void resetRepeat();
  // Keeps the crash handler's view of the process-wide log current
  // (crash_log.h) when this is that log.
  void keepCrashLogCurrent() const;

  std::shared_ptr<locker_space::c_aux_locker> lock_;
  std::recursive_mutex* section_;
  // Built by the first line composed: a log that is never asked to compose
  // one does not set up the C++ stream machinery (the locale and its facets).
  safethread_obj<std::optional<std::ostringstream>> scratch_;
  FILE* file_ = nullptr;
  bool isStdout_ = false;
  std::wstring path_;
  std::string pathA_;
  const char* pathC_ = "";
  platform::SystemTime lastLineTime_;
  DateChangeCallback dateChangeCallback_;
  RepeatRecord repeat_;
  int32_t configuredLevel_ = Info;
  std::string startupText_;
  std::string notice_;
};

// The weekday name of st.wDayOfWeek (0 is Sunday).
const char* dayOfWeekName(const platform::SystemTime& st);
// "S_OK", "E_FAIL", ..., the system text of a failure, or "0x%08lx".
std::string hresultText(int32_t hr);
// text + " (" + hresultText(hr) + ")", or the text alone when that is empty.
std::string hresultMessage(const char* text, int32_t hr);

}  // namespace vr_util
