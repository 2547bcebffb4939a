#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

namespace platform {
namespace {

constexpr mode_t kMode = 0600;

// Where `path` leads through its links; the path itself when it is no link
// (or names nothing yet). Empty with *error set for a loop of links or a
// link that cannot be read.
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

// A name beside `target` that nothing has yet, with luck: target + ".XXXXXX".
std::string freshName(const std::string& target) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  (void)!::getrandom(bytes, sizeof bytes, 0);
  std::string name = target + ".";
  for (unsigned char byte : bytes) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  if (path_.empty()) error_ = ENOENT;
  if (error_ == 0) target_ = finalTarget(path_, &error_);
  struct stat info {};
  if (error_ == 0 && ::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) error_ = EISDIR;
  if (error_ == 0) {
    folder_ = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) error_ = errno;
  }
  name_ = target_.substr(target_.rfind('/') + 1);
  create();
}

AtomicFile::AtomicFile(int folder, std::string name)
    : path_(name), target_(name), name_(std::move(name)) {
  if (name_.empty() || name_.find('/') != std::string::npos) error_ = ENOENT;
  struct stat info {};
  if (error_ == 0 && ::fstatat(folder, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    error_ = EISDIR;
  }
  if (error_ == 0) {
    folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) error_ = errno;
  }
  create();
}

void AtomicFile::create() {
  if (error_ != 0) {
    errno = error_;
    return;
  }
  fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kMode);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files here: a named one, made where no file was.
    for (int attempt = 0; attempt < 10; ++attempt) {
      temporary_ = freshName(name_);
      fd_ = ::openat(folder_, temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kMode);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    named_ = fd_ >= 0;
  }
  if (fd_ >= 0) {
    ::fchmod(fd_, kMode);  // whatever the umask
  } else {
    error_ = errno;
  }
}

AtomicFile::~AtomicFile() {
  const int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  if (named_ && !committed_) ::unlinkat(folder_, temporary_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
  errno = saved;
}

bool AtomicFile::write(std::string_view data) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return writeAll(fd_, data);
}

bool AtomicFile::finish() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // A file system that reports a write's failure late (a full disk, a lost
  // device) reports it here at the latest.
  bool done = ::fsync(fd_) == 0;
  if (done && !named_) {
    // Linked in under a fresh name: no call gives an unnamed file a name
    // that is taken.
    const std::string own = "/proc/self/fd/" + std::to_string(fd_);
    int linked = -1;
    for (int attempt = 0; attempt < 10 && linked != 0; ++attempt) {
      temporary_ = freshName(name_);
      linked = ::linkat(AT_FDCWD, own.c_str(), folder_, temporary_.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno != EEXIST) break;
    }
    done = named_ = linked == 0;
  }
  const int error = errno;
  const bool closed = ::close(fd_) == 0;  // the descriptor is gone either way
  fd_ = -1;
  if (!done) errno = error;
  return done && closed;
}

// So that a power cut after a rename does not bring back the old name's
// file (or none).
bool AtomicFile::commit() {
  if (!finish() || ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    return false;
  }
  committed_ = true;
  ::fsync(folder_);
  return true;
}

bool AtomicFile::commitIfAbsent() {
  if (!finish()) return false;
  // link() fails when the name exists: the first writer's file stays.
  if (::linkat(folder_, temporary_.c_str(), folder_, name_.c_str(), 0) == 0) {
    ::fsync(folder_);
    return true;
  }
  return errno == EEXIST;  // the destructor removes the temporary name
}

bool writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = readWholeFile(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return text;
}

std::optional<std::string> readWholeFile(int fd) {
  std::string out;
  // One page: the files read here (a registry key's values, /proc entries,
  // the machine id) fit in it. A larger buffer would reach stack pages that
  // nothing else touches, each a page fault at a program's start.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void stampNewerThan(int fd, const std::string& replaced) {
  struct stat old {};
  if (::stat(replaced.c_str(), &old) == 0) stampNewerThan(fd, old);
}

void stampNewerThan(int fd, const struct stat& replaced) {
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) return;
  auto millis = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  if (millis(fresh.st_mtim) > millis(replaced.st_mtim)) return;
  const int64_t next = millis(replaced.st_mtim) + 1;
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(next / 1000), (next % 1000) * 1000000}};
  ::futimens(fd, times);
}

}  // namespace platform
