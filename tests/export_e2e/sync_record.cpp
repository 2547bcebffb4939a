// Preloaded into clip_export_server by the export sync test (LD_PRELOAD):
// every fsync and rename is written as a line to the file named by
// VELMO_TEST_SYNC_RECORD ("fsync <path>", "rename <from> <to>"), and an
// fsync of a file or folder whose path ends in the text held by the file
// VELMO_TEST_SYNC_FAIL (read at each call; empty: none) fails with EIO.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string pathOf(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string readText(const char* name) {
  std::string text;
  const int fd = name == nullptr ? -1 : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void record(const std::string& line) {
  const char* name = std::getenv("VELMO_TEST_SYNC_RECORD");
  if (name == nullptr) return;
  const int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) _exit(73);
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  const int saved = errno;
  const std::string path = pathOf(fd);
  const std::string failing = readText(std::getenv("VELMO_TEST_SYNC_FAIL"));
  record("fsync " + path);
  errno = saved;
  if (!failing.empty() && path.size() >= failing.size() &&
      path.compare(path.size() - failing.size(), failing.size(), failing) == 0) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int saved = errno;
  record(std::string("rename ") + from + " " + to);
  errno = saved;
  return real(from, to);
}
