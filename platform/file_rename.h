// Renaming a file as the Windows run-time's _wrename does: an existing file
// at the new name is never replaced (POSIX rename() would replace it).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Moves `from` to `to`. Returns 0, or the error code: EEXIST when `to`
// exists (nothing changes then), else the code of the failed call.
uint32_t renameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
