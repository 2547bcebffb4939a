#include "common/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace crash_log {
namespace {

constexpr int kNoLog = INT_MIN;

std::atomic<int> g_level{kNoLog};
// The slot that holds a duplicate of the log's file; -1 until the first.
std::atomic<int> g_fileSlot{-1};
std::atomic<bool> g_hasFile{false};
// Two texts for the writer's log path: the one in use is never changed.
// Plain storage, so that a log closed by an exit handler after this file's
// objects were destroyed still has somewhere to write.
char g_writerLogPaths[2][PATH_MAX];
std::atomic<const char*> g_writerLogPath{""};

// A path that does not fit is left out (empty).
void publishWriterLogPath(const std::string& path) {
  char* next = g_writerLogPaths[g_writerLogPath.load() == g_writerLogPaths[0]];
  const size_t size = path.size() < PATH_MAX ? path.size() : 0;
  std::memcpy(next, path.data(), size);
  next[size] = '\0';
  g_writerLogPath = next;
}

// Keeps a duplicate of `fd` in the slot and closes `fd`.
void keepInSlot(int fd) {
  const int slot = g_fileSlot.load();
  if (slot < 0) {
    g_fileSlot = fd;
    return;
  }
  dup3(fd, slot, O_CLOEXEC);
  close(fd);
}

// The line being written (the crash path is one thread).
FixedText<4096> g_line;

}  // namespace

void follow(const vr_util::Log* log) {
  if (log == nullptr) {
    g_level = kNoLog;
    g_hasFile = false;
    publishWriterLogPath(std::string());
    return;
  }
  const std::wstring file = log->fileName();
  int fd = -1;
  if (log->isStdout()) {
    fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  } else if (!file.empty()) {
    fd = open(platform::wideToUtf8(file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd >= 0) keepInSlot(fd);
  g_hasFile = fd >= 0;
  publishWriterLogPath(platform::wideToUtf8(writerLogPathFor(file)));
  g_level = log->level();
}

std::wstring writerLogPathFor(const std::wstring& file) {
  // A log without a file (product logging off) names none for the writer,
  // which then stays silent.
  if (file.empty()) return std::wstring();
  const size_t slash = file.rfind(L'/');
  const std::wstring folder = slash == std::wstring::npos ? L"" : file.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return folder + name + L"-vrdump";
  return folder + name.substr(0, dot) + L"-vrdump" + name.substr(dot);
}

const char* writerLogPath() { return g_writerLogPath.load(); }

void writeLine(int level, std::initializer_list<const char*> parts) {
  if (!g_hasFile.load() || level > g_level.load()) return;
  const platform::SystemTime now = platform::signalSafeLocalTime();
  FixedText<4096>& line = g_line;
  line.clear();
  // "\n(hh:mm:ss.mmm) thread|LEVEL| text" through the log's text mode,
  // which writes CR LF for the line feed.
  line.add("\r\n(");
  line.addTimeOfDay(now, ":");
  line.add(".");
  line.addDigits(now.wMilliseconds, 3);
  line.add(") ");
  const Decimal thread(platform::currentThreadId());
  for (size_t width = std::strlen(thread.text()); width < 6; ++width) line.add(" ");
  line.add(thread.text());
  line.add("|");
  const char* name = vr_util::Log::levelName(level);
  char column[6] = "     ";
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  const size_t shown = length < 5 ? length : 5;
  if (shown > 0) std::memcpy(column + 5 - shown, name, shown);
  line.add(column);
  line.add("| ");
  for (const char* part : parts) line.add(part);
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = write(g_fileSlot.load(), line.text() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

Decimal::Decimal(uint64_t value) : start_(sizeof text_ - 1) {
  text_[start_] = '\0';
  do {
    text_[--start_] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

Hex32::Hex32(uint32_t value) {
  text_[0] = '0';
  text_[1] = 'x';
  for (int i = 0; i < 8; ++i) text_[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  text_[10] = '\0';
}

}  // namespace crash_log
