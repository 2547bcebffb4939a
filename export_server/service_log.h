// Log lines of the export service: the writing thread's id, " @ ", the
// writing function's name, " @ ", then the pieces, composed only when the
// process-wide log admits the level.
#pragma once

#include "common/process_log.h"
#include "common/scope_trace.h"

namespace exporting {

template <class... Ts>
void service_log(int level, const char* function, const Ts&... pieces) {
  logStream(level, currentThreadId(), " @ ", function, " @ ", pieces...);
}

// A scope trace in the same form.
#define EXPORTING_SCOPE_TRACE(name, level, function, ...) \
  vr_util::ScopeTrace name(level, currentThreadId(), " @ ", function, " @ ", __VA_ARGS__)

}  // namespace exporting
