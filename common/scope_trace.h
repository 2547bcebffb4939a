// ScopeTrace: "in  >> pieces" when a scope is entered and "out << pieces"
// when it is left normally, with the elapsed time when it took a second or
// more. Writes nothing when the process-wide log is missing or does not
// admit the level.
#pragma once

#include <chrono>
#include <exception>
#include <sstream>
#include <string>

#include "common/process_log.h"

namespace vr_util {

class ScopeTrace {
 public:
  template <class... Ts>
  explicit ScopeTrace(int level, const Ts&... pieces) {
    Log* log = processLogger();
    if (log == nullptr || level > log->level()) return;
    std::ostringstream text;
    (log_detail::put(text, pieces), ...);
    begin(level, text.str());
  }
  ~ScopeTrace();
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

 private:
  void begin(int level, std::string text);

  bool kept_ = false;
  int level_ = 0;
  int uncaught_ = 0;
  std::string text_;
  std::chrono::system_clock::time_point start_;
};

}  // namespace vr_util
