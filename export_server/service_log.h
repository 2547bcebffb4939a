// Log lines of the export service: the writing thread's id, " @ ", the
// writing function's name, " @ ", then the pieces, composed only when the
// process-wide log admits the level.
//
// Texts from outside (a request's target and headers, a camera id) go into
// a line through log_escaped, so that none can start a forged line, and
// those a request brings through log_value, which also bounds their size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/process_log.h"
#include "common/scope_trace.h"

namespace exporting {

// The text with every control character (below 0x20, and 0x7F) written as
// \r, \n, \t or \xHH; other bytes unchanged.
inline std::string log_escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return escaped;
}

// How much of one value from outside (a request's target, a header's name
// or value) a log line holds.
constexpr size_t kLoggedValueLength = 512;

// The value through log_escaped, cut after kLoggedValueLength bytes; a cut
// value ends in "...(<whole size> bytes)".
inline std::string log_value(std::string_view text) {
  if (text.size() <= kLoggedValueLength) return log_escaped(text);
  return log_escaped(text.substr(0, kLoggedValueLength)) + "...(" +
         std::to_string(text.size()) + " bytes)";
}

template <class... Ts>
void service_log(int level, const char* function, const Ts&... pieces) {
  logStream(level, currentThreadId(), " @ ", function, " @ ", pieces...);
}

// A scope trace in the same form.
#define EXPORTING_SCOPE_TRACE(name, level, function, ...) \
  vr_util::ScopeTrace name(level, currentThreadId(), " @ ", function, " @ ", __VA_ARGS__)

}  // namespace exporting
