/*
 * Helpers behind PLOG: functionName trims a __PRETTY_FUNCTION__ text to its name, and logLine adds
 * the thread id in front.
 */
#include "playback/producer/producer_log.h"

#include <cstdarg>
#include <cstdio>

namespace producer {

// Takes the text between the last space before the first '(' and that '(', then removes each
// "producer::" and "{anonymous}::"; "void producer::ArchiveProducer::zelk_pause()" gives
// "ArchiveProducer::zelk_pause".
std::string functionName(const char* pretty) {
  const std::string text(pretty);
  size_t end = text.find('(');
  if (end == std::string::npos) end = text.size();
  const size_t space = text.rfind(' ', end);
  const size_t begin = space == std::string::npos ? 0 : space + 1;
  std::string name = text.substr(begin, end - begin);
  for (const char* scope : {"producer::", "{anonymous}::"}) {
    for (size_t at; (at = name.find(scope)) != std::string::npos;) name.erase(at, std::string(scope).size());
  }
  return name;
}

void logLine(int level, const char* pretty, const char* format, ...) {
  if (!logEnabledFor(level)) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  // Text longer than 4095 characters is cut off.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logPrint(level, "%u @ %s @ %s", currentThreadId(), functionName(pretty).c_str(), text);
}

}  // namespace producer
