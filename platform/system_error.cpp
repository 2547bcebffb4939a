/*
 * Reads and writes the last error straight through errno, and takes message text from
 * strerrordesc_np.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

uint32_t lastError() { return static_cast<uint32_t>(errno); }

void setLastError(uint32_t code) { errno = static_cast<int>(code); }

std::string systemMessage(uint32_t code) {
  // A code above 0x7FFFFFFF would turn negative as an int, so it gets no text.
  if (code > 0x7FFFFFFFu) return std::string();
  const char* text = strerrordesc_np(static_cast<int>(code));
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace platform
