// The "Win32 error" domain: errno values. GetLastError/SetLastError read and
// write errno; the system's message text comes from the C library.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t lastError();
void setLastError(uint32_t code);

// The C library's description of the code (strerrordesc_np); empty for a
// code it does not know.
std::string systemMessage(uint32_t code);

// HRESULT_FROM_WIN32 around errno codes, as on Windows.
inline int32_t hresultFromWin32(uint32_t code) {
  return static_cast<int32_t>(code) <= 0 ? static_cast<int32_t>(code)
                                         : static_cast<int32_t>((code & 0xFFFFu) | 0x80070000u);
}

}  // namespace platform
