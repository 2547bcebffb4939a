#include "platform/process_info.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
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

// A field that is a decimal number whole.
template <class Number>
bool wholeNumber(std::string_view field, Number* number) {
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *number);
  return error == std::errc() && end == field.data() + field.size();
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

std::optional<ProcessStat> processStat(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::optional<std::string> read = readWholeFile(procPath(pid, "stat"));
  if (!read) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields start after the last closing parenthesis.
  const size_t close = read->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Split by hand: a C++ stream would set up the C++ locale in every
  // short-lived program that asks for its parent.
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(*read).substr(close + 1);
  for (size_t at = 0; at < rest.size();) {
    const size_t begin = rest.find_first_not_of(" \t\n", at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(rest.find_first_of(" \t\n", begin), rest.size());
    fields.push_back(rest.substr(begin, end - begin));
    at = end;
  }
  // Fields 3 (state), 4 (ppid), 9 (flags) and 22 (starttime), counted from
  // the pid as field 1.
  constexpr size_t kState = 0, kParent = 1, kFlags = 6, kStart = 19;
  if (fields.size() <= kStart) return std::nullopt;
  ProcessStat stat;
  unsigned long long flags = 0;
  unsigned long long startTicks = 0;
  if (!wholeNumber(fields[kParent], &stat.parentId) || !wholeNumber(fields[kFlags], &flags) ||
      !wholeNumber(fields[kStart], &startTicks)) {
    return std::nullopt;
  }
  stat.state = fields[kState][0];
  constexpr unsigned long long kExiting = 0x4;  // PF_EXITING
  stat.exitBegun = (flags & kExiting) != 0;
  stat.startTicks = startTicks;
  return stat;
}

int64_t processRunningMs(uint32_t pid) {
  const std::optional<ProcessStat> stat = processStat(pid);
  timespec now{};
  if (!stat || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  const int64_t startMs = static_cast<int64_t>(stat->startTicks) * 1000 / ::sysconf(_SC_CLK_TCK);
  return std::max<int64_t>(0, nowMs - startMs);
}

uint32_t parentProcessId(uint32_t pid) {
  const std::optional<ProcessStat> stat = processStat(pid);
  return stat ? stat->parentId : 0;
}

}  // namespace platform
