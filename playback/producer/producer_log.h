// Log lines of the producer library: "<thread id> @ <Class::function> @ text",
// composed only when the module's log admits the level.
#pragma once

#include <string>

#include "common/process_log.h"

namespace producer {

// "Class::function" out of a __PRETTY_FUNCTION__ text.
std::string functionName(const char* pretty);

void logLine(int level, const char* pretty, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace producer

#define PLOG(level, ...) ::producer::logLine(level, __PRETTY_FUNCTION__, __VA_ARGS__)
