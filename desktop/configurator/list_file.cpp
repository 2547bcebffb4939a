#include "desktop/configurator/list_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/atomic_file.h"

namespace {

// Where `path` leads through its links; the path itself when it is no link
// (or names nothing yet). Empty with *error set for a loop of links.
std::string finalTarget(std::string path, int* error) {
  for (int links = 0; links < 40; ++links) {
    char buffer[PATH_MAX];
    const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (size < 0) {
      if (errno == EINVAL || errno == ENOENT) return path;  // no link, or nothing there
      *error = errno;
      return {};
    }
    std::string link(buffer, static_cast<size_t>(size));
    // A relative link is relative to the link's folder.
    if (link.empty() || link[0] != '/') link = path.substr(0, path.rfind('/') + 1) + link;
    path = link;
  }
  *error = ELOOP;
  return {};
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `target` that nothing has yet: target + ".XXXXXX".
std::string freshName(const std::string& target) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  (void)!::getrandom(bytes, sizeof bytes, 0);
  std::string name = target + ".";
  for (unsigned char byte : bytes) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

ListFile::ListFile(const std::string& path) : target_(finalTarget(path, &error_)) {
  if (error_ != 0) return;
  struct stat info {};
  if (::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error_ = EISDIR;
    return;
  }
  fd_ = ::open(folderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    ::fchmod(fd_, 0600);  // whatever the umask
    return;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    error_ = errno;
    return;
  }
  named_ = std::make_unique<platform::AtomicFile>(target_);
  if (named_->fd() < 0) error_ = errno;
}

ListFile::~ListFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ListFile::write(std::string_view data) {
  if (named_) return named_->write(data);
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return platform::writeAll(fd_, data);
}

bool ListFile::commit() {
  if (named_) return named_->commit();
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // A file system that reports a write's failure late (a full disk, a lost
  // device) reports it here at the latest.
  if (::fsync(fd_) != 0) return false;
  // Linked in under a fresh name, then renamed over the earlier list: no
  // call gives an unnamed file a name that is taken.
  const std::string own = "/proc/self/fd/" + std::to_string(fd_);
  std::string name;
  int linked = -1;
  for (int attempt = 0; attempt < 10 && linked != 0; ++attempt) {
    name = freshName(target_);
    linked = ::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST) return false;
  }
  if (linked != 0) return false;
  if (::rename(name.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    errno = error;
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}
