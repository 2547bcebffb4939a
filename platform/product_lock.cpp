#include "platform/product_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

bool keptInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string encodeName(const std::wstring& name) {
  std::string out;
  for (unsigned char c : wideToUtf8(name)) {
    if (keptInName(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  // A leading dot would make "." or ".." or a hidden file.
  if (!out.empty() && out[0] == '.') out.replace(0, 1, "%2E");
  return out;
}

// mkdir -p with the given mode for the folders it creates.
bool makeFolders(const std::string& folder, mode_t mode) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::string productLockFolder() {
  const char* configured = std::getenv("VELMO_RUN_DIR");
  return configured != nullptr && *configured != '\0' ? configured : kDefaultRunDir;
}

std::string productLockPath(const std::wstring& name) {
  return productLockFolder() + "/" + encodeName(name) + ".lock";
}

ProductLock::ProductLock(const std::wstring& name) {
  if (!makeFolders(productLockFolder(), 0755)) {
    error_ = static_cast<uint32_t>(errno);
    return;
  }
  const std::string path = productLockPath(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_ = static_cast<uint32_t>(errno);
    return;
  }
  // Blocks only for the instant a prober holds its exclusive test lock.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error_ = static_cast<uint32_t>(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ProductLock::~ProductLock() {
  if (fd_ >= 0) ::close(fd_);
}

ProductLock::ProductLock(ProductLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

ProductLock& ProductLock::operator=(ProductLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

bool productLockHeld(const std::wstring& name) {
  const int fd = ::open(productLockPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The exclusive test lock is refused while any holder keeps its shared one.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the test lock when it was granted
  return held;
}

}  // namespace platform
