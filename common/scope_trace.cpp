#include "common/scope_trace.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace vr_util {

void ScopeTrace::begin(int level, std::string text) {
  // Plain texts: a scope traced on a thread that outlives main finds them.
  static constexpr char kIn[] = "in  >> ";
  kept_ = true;
  level_ = level;
  uncaught_ = std::uncaught_exceptions();
  text_ = std::move(text);
  start_ = platform::now();
  logStream(level_, kIn, text_);
}

ScopeTrace::~ScopeTrace() {
  static constexpr char kOut[] = "out << ";
  // A scope left by an exception gets no closing line.
  if (!kept_ || std::uncaught_exceptions() > uncaught_) return;
  const auto elapsed = platform::now() - start_;
  if (elapsed >= std::chrono::seconds(1)) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const std::string span =
        boost::posix_time::to_simple_string(boost::posix_time::microseconds(us));
    logStream(level_, kOut, text_, "( ", span, " )");
  } else {
    logStream(level_, kOut, text_);
  }
}

}  // namespace vr_util
