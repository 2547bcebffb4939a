// The process-wide log as the crash handler writes into it.
//
// The crash handler logs on the crashing thread, where the crashed thread
// may hold the log's lock or be inside its stream. So the process-wide log
// keeps this record current: a descriptor of its file (a duplicate, always
// in the same descriptor slot, so it never names another file), its level
// and the path for the dump writer's log. The crash handler writes each
// line with one write(2), in the log's line format (docs/log_format.md),
// never folded into a repeat.
//
// Thread-safety: follow() is called by the process-wide log with its lock
// held (log.cpp, process_log.cpp); the crash-path calls below are
// async-signal-safe and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/clock.h"

namespace vr_util {
class Log;
}

namespace crash_log {

// Takes the file, the level and the writer's log path of `log`, the
// process-wide log (null: there is none). Called whenever the process-wide
// log is installed or removed, opens or closes a file or changes its level.
void follow(const vr_util::Log* log);

// The writer's log path next to a log file: its folder, its stem +
// "-vrdump", its extension; empty for a log without a file.
std::wstring writerLogPathFor(const std::wstring& logFile);

// --- Async-signal-safe ---------------------------------------------------

// The writer's log path (UTF-8) for the current process-wide log; empty
// without one.
const char* writerLogPath();

// Writes one line made of `parts` at `level`, on the current thread, when
// the process-wide log has a file and admits the level.
void writeLine(int level, std::initializer_list<const char*> parts);

// A text composed in place, for the crash path: what does not fit its room
// is cut, and fits() turns false.
template <size_t Room>
class FixedText {
 public:
  void clear() {
    size_ = 0;
    fits_ = true;
    text_[0] = '\0';
  }
  void add(const char* part) {
    while (*part != '\0') {
      if (size_ + 1 == Room) {
        fits_ = false;
        return;
      }
      text_[size_++] = *part++;
    }
    text_[size_] = '\0';
  }
  // A number of `width` digits, zero-padded (width up to 7).
  void addDigits(unsigned value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) {
      digits[i] = static_cast<char>('0' + value % 10);
    }
    digits[width] = '\0';
    add(digits);
  }
  // hh, mm and ss of `t` with `separator` between them.
  void addTimeOfDay(const platform::SystemTime& t, const char* separator) {
    addDigits(t.wHour, 2);
    add(separator);
    addDigits(t.wMinute, 2);
    add(separator);
    addDigits(t.wSecond, 2);
  }
  const char* text() const { return text_; }
  size_t size() const { return size_; }
  bool fits() const { return fits_; }

 private:
  char text_[Room] = {};
  size_t size_ = 0;
  bool fits_ = true;
};

// The decimal text of a number.
class Decimal {
 public:
  explicit Decimal(uint64_t value);
  const char* text() const { return text_ + start_; }

 private:
  char text_[24];
  int start_;
};

// "0x" and eight lower-case hexadecimal digits, as the log writes an
// unknown status.
class Hex32 {
 public:
  explicit Hex32(uint32_t value);
  const char* text() const { return text_; }

 private:
  char text_[11];
};

}  // namespace crash_log
