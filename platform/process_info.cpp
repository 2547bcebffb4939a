#include "platform/process_info.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr char kDeletedSuffix[] = " (deleted)";

std::string procPath(uint32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// readlink without a length limit; empty on failure.
std::string readLink(const std::string& link) {
  std::vector<char> buffer(260);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 3 / 2);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel marks a removed executable by appending " (deleted)". A file
// whose real name ends that way is told apart by comparing inodes.
std::string withoutDeletedMark(const std::string& target, const std::string& exeLink) {
  const size_t suffixLength = sizeof kDeletedSuffix - 1;
  if (target.size() <= suffixLength ||
      target.compare(target.size() - suffixLength, suffixLength, kDeletedSuffix) != 0) {
    return target;
  }
  struct stat running {
  }, named{};
  if (::stat(exeLink.c_str(), &running) == 0 && ::stat(target.c_str(), &named) == 0 &&
      sameFile(running, named)) {
    return target;
  }
  return target.substr(0, target.size() - suffixLength);
}

// The executable a /proc/.../exe link names; empty when it cannot be read.
std::wstring imagePathOf(const std::string& exeLink) {
  const std::string target = readLink(exeLink);
  if (target.empty()) return std::wstring();
  return utf8ToWide(withoutDeletedMark(target, exeLink));
}

}  // namespace

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t openProcessError(uint32_t pid) {
  if (pid == 0) return ESRCH;
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0) return 0;
  return errno == ENOENT ? ESRCH : static_cast<uint32_t>(errno);
}

std::wstring processImagePath(uint32_t pid) {
  if (pid == 0) return std::wstring();
  return imagePathOf(procPath(pid, "exe"));
}

// Through /proc/self: in a pid namespace that shows another /proc (a
// container without its own), /proc/<getpid()> is another process.
std::wstring currentImagePath() { return imagePathOf("/proc/self/exe"); }

uint32_t parentProcessId(uint32_t pid) {
  if (pid == 0) return 0;
  const std::optional<std::string> read = readWholeFile(procPath(pid, "stat"));
  if (!read) return 0;
  const std::string& stat = *read;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields start after the last closing parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* fields = stat.c_str() + close + 1;
  char* end = nullptr;
  while (*fields == ' ') ++fields;
  if (*fields == '\0') return 0;
  ++fields;  // the state letter
  const unsigned long ppid = std::strtoul(fields, &end, 10);
  return end == fields ? 0 : static_cast<uint32_t>(ppid);
}

}  // namespace platform
