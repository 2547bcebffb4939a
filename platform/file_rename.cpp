#include "platform/file_rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace platform {

uint32_t renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return static_cast<uint32_t>(errno);
  // File systems without RENAME_NOREPLACE: link() refuses an existing name
  // just the same, and the old name goes once the new one is in place.
  if (::link(from.c_str(), to.c_str()) != 0) return static_cast<uint32_t>(errno);
  if (::unlink(from.c_str()) != 0) {
    const uint32_t error = static_cast<uint32_t>(errno);
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

}  // namespace platform
