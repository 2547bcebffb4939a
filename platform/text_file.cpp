#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

struct TextCookie {
  int fd;
  bool closeFd;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Every LF leaves as CR LF, as in a text-mode stream of the Windows C
// run-time. Reports the caller's byte count, not the translated one.
ssize_t textWrite(void* cookie, const char* buf, size_t size) {
  auto* c = static_cast<TextCookie*>(cookie);
  std::string out;
  out.reserve(size + size / 16 + 1);
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] == '\n') out += '\r';
    out += buf[i];
  }
  if (!writeAll(c->fd, out.data(), out.size())) return -1;
  return static_cast<ssize_t>(size);
}

int textSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<TextCookie*>(cookie);
  off64_t pos = ::lseek64(c->fd, *offset, whence);
  if (pos < 0) {
    // Pipes and terminals have no position; report 0 like an empty stream.
    if (errno == ESPIPE && *offset == 0 && whence == SEEK_CUR) {
      *offset = 0;
      return 0;
    }
    return -1;
  }
  *offset = pos;
  return 0;
}

int textClose(void* cookie) {
  auto* c = static_cast<TextCookie*>(cookie);
  int rc = c->closeFd ? ::close(c->fd) : 0;
  delete c;
  return rc;
}

FILE* wrap(int fd, bool closeFd, const char* mode) {
  auto* cookie = new TextCookie{fd, closeFd};
  cookie_io_functions_t io{};
  io.write = textWrite;
  io.seek = textSeek;
  io.close = textClose;
  FILE* f = fopencookie(cookie, mode, io);
  if (f == nullptr) {
    int saved = errno;
    delete cookie;
    errno = saved;
  }
  return f;
}

}  // namespace

FILE* openTextAppendDenyWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    errno = EACCES;  // what a sharing violation looks like to the caller
    return nullptr;
  }
  FILE* f = wrap(fd, true, "a");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

FILE* openTextStreamOnFd(int fd, bool closeFd) { return wrap(fd, closeFd, "w"); }

}  // namespace platform
