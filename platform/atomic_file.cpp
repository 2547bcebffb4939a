#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace platform {

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
  if (path_.empty()) {
    errno = ENOENT;
    return;
  }
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  created_ = fd_ >= 0;
}

AtomicFile::~AtomicFile() {
  const int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !committed_) ::unlink(temporary_.c_str());
  errno = saved;
}

bool AtomicFile::write(std::string_view data) { return fd_ >= 0 && writeAll(fd_, data); }

bool AtomicFile::finish() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // A file system that reports a write's failure late (a full disk, a lost
  // device) reports it here at the latest.
  const bool synced = ::fsync(fd_) == 0;
  const int syncError = errno;
  const bool closed = ::close(fd_) == 0;  // the descriptor is gone either way
  fd_ = -1;
  if (!synced) errno = syncError;
  return synced && closed;
}

bool AtomicFile::commit() {
  if (!finish() || ::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

bool AtomicFile::commitIfAbsent() {
  if (!finish()) return false;
  // link() fails when the name exists: the first writer's file stays.
  const bool placed = ::link(temporary_.c_str(), path_.c_str()) == 0 || errno == EEXIST;
  return placed;  // the destructor removes the temporary name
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
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void stampNewerThan(int fd, const std::string& replaced) {
  struct stat old, fresh;
  if (::stat(replaced.c_str(), &old) != 0 || ::fstat(fd, &fresh) != 0) return;
  auto millis = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  if (millis(fresh.st_mtim) > millis(old.st_mtim)) return;
  const int64_t next = millis(old.st_mtim) + 1;
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(next / 1000), (next % 1000) * 1000000}};
  ::futimens(fd, times);
}

}  // namespace platform
