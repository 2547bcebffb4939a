/*
 * Limits who can read a key's values file, and carries its mode and group over to each file that
 * replaces it. limitKeyReaders opens the file through the store, looks the group up by name and
 * narrows the file step by step; keepAccessOf copies a replaced file's status onto the new one.
 */
#include "platform/registry_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr mode_t kOwnerAndGroup = 0640;

bool groupId(const std::string& name, gid_t* id) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  *id = found->gr_gid;
  return true;
}

}  // namespace

bool keepAccessOf(int fd, const std::string& replaced) {
  struct stat old {};
  // A replaced file that does not exist has no access to keep, so ENOENT counts as success.
  if (::stat(replaced.c_str(), &old) != 0) return errno == ENOENT;
  return keepAccessOf(fd, old);
}

bool keepAccessOf(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  // The owner stays as it is (uid -1), and the group is changed only when it differs.
  if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return false;
  }
  return ::fchmod(fd, old.st_mode & 0777) == 0;
}

bool limitKeyReaders(RegistryStore& store, const std::wstring& key, RegView view,
                     const std::string& group) {
  const UniqueFd file(store.openValuesFile(key, view));
  if (file.get() < 0) return false;
  gid_t gid = 0;
  if (!groupId(group, &gid)) {
    ::fchmod(file.get(), 0600);
    errno = ENOENT;
    return false;
  }
  // Group first: the file never is readable by a group it does not belong to.
  return ::fchmod(file.get(), 0600) == 0 &&
         ::fchown(file.get(), static_cast<uid_t>(-1), gid) == 0 &&
         ::fchmod(file.get(), kOwnerAndGroup) == 0;
}

}  // namespace platform
