/*
 * Writes a text log through a C stream. open or openStdout starts a session with a banner and
 * notices, write formats each line under the shared re-entrant lock, and close writes a closing
 * notice and removes an empty file. Each line is left without its line end, so a repeated line can
 * fold into progress marks on it. A change of local date between lines inserts a day banner and
 * runs the date-change callback with one level of the lock released. Helpers format durations,
 * weekday names and HRESULT texts.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>

#include "common/crash_log.h"
#include "common/errors.h"
#include "common/process_log.h"
#include "platform/text.h"
#include "platform/text_file.h"

namespace vr_util {
namespace {

using Hold = locker_space::CScopedLock<locker_space::c_aux_locker>;

// Indexed by levels 0 to 5; Info has no name, so its lines show an empty level column, and Notice
// (-1) falls outside the table.
const char* const kLevelNames[6] = {"FATAL", "ERROR", "WARNING", nullptr, "DEBUG", "TRACE"};
const char kRule[] =
    "---------------------------------------------------------------------------------------------------\n";
static_assert(sizeof(kRule) == 101, "a rule is 99 minus signs and a line feed");

constexpr size_t kLineBuffer = 4096;
constexpr size_t kLineMax = kLineBuffer - 1;
constexpr char kTruncated[] = "...<TRUNCATED>";

}  // namespace

namespace log_detail {
void put(std::ostream& os, std::chrono::nanoseconds span) {
  using namespace std::chrono;
  // For example 3723000000005 ns prints "01:02:03.000000005"; a negative span prints its magnitude
  // after a minus sign, and 100 or more hours widen the field.
  const bool negative = span.count() < 0;
  if (negative) span = -span;
  auto h = duration_cast<hours>(span);
  auto m = duration_cast<minutes>(span - h);
  auto s = duration_cast<seconds>(span - h - m);
  auto ns = (span - h - m - s).count();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%02lld:%02lld:%02lld.%09lld", negative ? "-" : "",
                static_cast<long long>(h.count()), static_cast<long long>(m.count()),
                static_cast<long long>(s.count()), static_cast<long long>(ns));
  os << buffer;
}
}  // namespace log_detail

Log::Log() : Log(Info) {}

// section_ points into the shared locker so CScopedUnlock can release it; lastLineTime_ starts at
// now, so the first line writes a date banner only if the date has changed since construction.
Log::Log(int level)
    : lock_(std::make_shared<locker_space::c_aux_locker>(100)),
      section_(&lock_->section()),
      lastLineTime_(platform::getLocalTime()),
      configuredLevel_(level) {}

Log::Log(const std::wstring& path, int level, bool createFolders) : Log(level) {
  // Folders are made before open, so a failure there throws out of the constructor and no file is
  // opened.
  if (createFolders) createParentFolder(path);
  open(path);
}

void Log::createParentFolder(const std::wstring& path) {
  const std::filesystem::path folder =
      std::filesystem::path(platform::wideToUtf8(path)).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
}

Log::~Log() { close(); }

const char* Log::levelName(int index) {
  return index >= 0 && index < levelCount() ? kLevelNames[index] : nullptr;
}

bool Log::open(const std::wstring& requested) {
  Hold hold(*lock_);
  std::wstring path = requested;
  // Only a path with no ".log" anywhere gets the suffix: "trace" becomes "trace.log", while
  // "a.log.bak" stays as it is.
  if (!path.empty() && path.find(L".log") == std::wstring::npos) path += L".log";
  const std::string narrow = platform::wideToUtf8(path);
  // The suffixed path is compared, so opening "trace" while "trace.log" is open only warns and
  // flushes.
  if (path == path_) {
    write(Warning, ("Log file already open (" + narrow + ")").c_str());
    if (file_ != nullptr) std::fflush(file_);
    return true;
  }
  FILE* stream = platform::openTextAppendDenyWrite(narrow);
  if (stream == nullptr) {
    // The current session, if any, stays open and receives this error.
    write(Error, ("File isn't opened (" + narrow + ")").c_str());
    return false;
  }
  return startSession(stream, path, false);
}

void Log::openStdout() {
  Hold hold(*lock_);
  FILE* stream = platform::openTextStreamOnFd(STDOUT_FILENO, false);
  if (stream != nullptr) startSession(stream, L":stdout", true);
}

bool Log::startSession(FILE* stream, const std::wstring& path, bool isStdout) {
  std::string narrow = platform::wideToUtf8(path);
  // Any previous session is ended first, and its closing notice goes to the old stream.
  close();
  file_ = stream;
  isStdout_ = isStdout;
  path_ = path;
  pathA_ = std::move(narrow);
  pathC_ = pathA_.c_str();

  const platform::SystemTime now = platform::getLocalTime();
  endCurrentLine();
  std::fputs(kRule, file_);
  std::fprintf(file_, "Начало сессии в %hu.%02hu.%hu %02hu:%02hu:%02hu (%s)\n", now.wDay,
               now.wMonth, now.wYear, now.wHour, now.wMinute, now.wSecond, dayOfWeekName(now));
  std::fputs(kRule, file_);
  if (!isStdout_) writeNotice("Open log file: " + pathA_);
  writeNotice("Using log level: " + std::to_string(configuredLevel_));
  if (!startupText_.empty()) writeNotice(startupText_);
  keepCrashLogCurrent();
  return true;
}

void Log::keepCrashLogCurrent() const {
  if (processLogger() == this) crash_log::follow(this);
}

bool Log::close() {
  Hold hold(*lock_);
  if (file_ == nullptr) return false;
  if (!isStdout_) writeNotice("Close log file: " + pathA_);
  endCurrentLine();
  std::fflush(file_);
  // Read after the flush; a file still at position 0 holds nothing and is removed, while standard
  // output never is.
  const long position = std::ftell(file_);
  std::fclose(file_);  // on standard output this closes only the text-mode layer
  file_ = nullptr;
  if (!isStdout_ && position == 0) std::remove(pathA_.c_str());
  isStdout_ = false;
  path_.clear();
  pathA_.clear();
  pathC_ = "";
  // The next session's first line then starts without a leading line feed and is not folded
  // against the old text.
  resetRepeat();
  keepCrashLogCurrent();
  return true;
}

void Log::writeNotice(const std::string& text) {
  notice_ = text;
  // Notice is -1, which passes every configured level of -1 or more, so notices appear even at
  // Fatal.
  write(Notice, notice_.c_str());
}

void Log::endCurrentLine() {
  // Ends the open line before a banner, unless nothing was written or the last text already ended
  // in a line feed.
  if (!repeat_.text.empty() && repeat_.text.back() != '\n') std::fputc('\n', file_);
}

void Log::resetRepeat() { repeat_ = RepeatRecord(); }

void Log::writeDayBanner(const platform::SystemTime& now) {
  endCurrentLine();
  std::fputs(kRule, file_);
  std::fprintf(file_, "%02hu.%02hu.%4hu г. (%s)\n", now.wDay, now.wMonth, now.wYear,
               dayOfWeekName(now));
  std::fputs(kRule, file_);
  // A copy is called so that the callback may replace itself through setDateChangeCallback while
  // it runs.
  DateChangeCallback callback = dateChangeCallback_;
  if (!callback) return;
  try {
    // Only this call's hold is released, so the callback may open another
    // file; holds of outer calls on this thread stay.
    locker_space::CScopedUnlock release(*section_);
    callback(*this, now);
  } catch (const std::exception& e) {
    if (file_ != nullptr) std::fprintf(file_, "Date change callback error: %s\n", e.what());
  }
}

void Log::write(int level, const char* text) {
  // Empty text is dropped before locking, so it neither writes nor counts as a repeat.
  if (text == nullptr || *text == '\0') return;
  Hold hold(*lock_);
  if (file_ == nullptr || level > configuredLevel_) return;

  const platform::SystemTime now = platform::getLocalTime();
  const bool dateChanged = now.wYear != lastLineTime_.wYear ||
                           now.wMonth != lastLineTime_.wMonth || now.wDay != lastLineTime_.wDay;
  lastLineTime_ = now;
  if (dateChanged) {
    writeDayBanner(now);
    // The callback may have closed the log.
    if (file_ == nullptr) return;
  }

  const uint32_t threadId = currentThreadId();
  // An identical text from the same thread prints nothing now; it is only counted and may add a
  // mark to the open line.
  if (threadId == repeat_.threadId && repeat_.text == text) {
    foldRepeat(now);
    return;
  }

  // True only when nothing has been written since the session began, so that line gets no leading
  // line feed.
  const bool firstLine = repeat_.count == 0 && repeat_.text.empty();
  // count holds the extra copies: three identical lines leave count 2 and print "message repeated
  // 2 times".
  if (repeat_.count != 0) std::fprintf(file_, "\n... message repeated %u times\n", repeat_.count);

  const char* name = levelName(level);
  // Six columns hold thread ids up to six digits; longer ids widen the
  // column rather than being cut.
  char threadColumn[16];
  if (threadId == repeat_.threadId) {
    std::strcpy(threadColumn, "      |");
  } else {
    std::snprintf(threadColumn, sizeof threadColumn, "%6u|", threadId);
  }
  // The level name is padded and cut to five characters, so "WARNING" shows as "WARNI"; the line
  // end is left off so marks can follow.
  std::fprintf(file_, firstLine ? "(%02hu:%02hu:%02hu.%03hu) %s%5.5s| %s"
                                : "\n(%02hu:%02hu:%02hu.%03hu) %s%5.5s| %s",
               now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, threadColumn,
               name != nullptr ? name : "", text);
  std::fflush(file_);
  repeat_.count = 0;
  repeat_.mark = 0;
  repeat_.text = text;
  repeat_.threadId = threadId;
}

void Log::foldRepeat(const platform::SystemTime& now) {
  const platform::FileTime t = platform::systemTimeToFileTime(now);
  // The first repeat only records its time as the mark.
  if (repeat_.mark == 0) {
    repeat_.mark = t;
    ++repeat_.count;
    return;
  }
  const int64_t d = t - repeat_.mark;
  // The gap since the last mark picks the sign: at least 36000000000 gives '+', 600000000 '*',
  // 10000000 '.'; a smaller gap prints nothing and keeps the old mark, so 700000000 prints '*'.
  char mark = d >= 36000000000LL ? '+' : d >= 600000000LL ? '*' : d >= 10000000LL ? '.' : '\0';
  if (mark != '\0') {
    std::fputc(mark, file_);
    std::fflush(file_);
    repeat_.mark = t;
  }
  ++repeat_.count;
}

void Log::vprint(int level, const char* format, va_list args) {
  char buffer[kLineBuffer];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return;
  // Output over 4095 characters is cut: the marker and its NUL are copied to end at index 4095, so
  // a 5000-character line keeps 4081 characters followed by "...<TRUNCATED>".
  if (static_cast<size_t>(n) > kLineMax) {
    std::memcpy(buffer + kLineMax - (sizeof kTruncated - 1), kTruncated, sizeof kTruncated);
  }
  write(level, buffer);
}

void Log::print(int level, const char* format, ...) {
  // Checked before formatting so a disabled level costs no vsnprintf; write checks it again under
  // the lock.
  if (level > this->level()) return;
  va_list args;
  va_start(args, format);
  vprint(level, format, args);
  va_end(args);
}

void Log::info(const char* format, ...) {
  if (Info > level()) return;
  va_list args;
  va_start(args, format);
  vprint(Info, format, args);
  va_end(args);
}

int Log::level() const {
  Hold hold(*lock_);
  return configuredLevel_;
}

bool Log::isEnabledFor(int level) const { return this->level() >= level; }

int Log::setLevel(int level) {
  Hold hold(*lock_);
  // The notice is written before the change, at Notice level, so it appears whatever level is set.
  writeNotice("Set new log level: " + std::to_string(level));
  const int previous = configuredLevel_;
  configuredLevel_ = level;
  keepCrashLogCurrent();
  return previous;
}

bool Log::flush() {
  Hold hold(*lock_);
  return file_ != nullptr && std::fflush(file_) == 0;
}

bool Log::isOpen() const {
  Hold hold(*lock_);
  return file_ != nullptr;
}

bool Log::isStdout() const {
  Hold hold(*lock_);
  return file_ != nullptr && isStdout_;
}

std::wstring Log::fileName() const {
  Hold hold(*lock_);
  return path_;
}

std::string Log::fileNameA() const {
  Hold hold(*lock_);
  return pathA_;
}

const char* Log::fileNameC() const {
  Hold hold(*lock_);
  return pathC_;
}

void Log::setStartupText(std::string text) {
  Hold hold(*lock_);
  startupText_ = std::move(text);
}

Log::DateChangeCallback Log::setDateChangeCallback(DateChangeCallback callback) {
  Hold hold(*lock_);
  // The swap leaves the previous callback in the parameter, which is returned.
  std::swap(dateChangeCallback_, callback);
  return callback;
}

ScopedLockHandle Log::scopedLock() { return makeScopedLock(lock_); }

ScopedLockHandle makeScopedLock(const std::shared_ptr<locker_space::c_aux_locker>& locker) {
  ScopedLockHandle handle;
  handle.locker = locker;
  // lock is declared after locker, so it is destroyed first and leaves the section while the
  // locker is still held.
  handle.lock = std::make_shared<locker_space::CScopedLock<locker_space::c_aux_locker>>(*locker);
  return handle;
}

const char* dayOfWeekName(const platform::SystemTime& st) {
  static const char* const kNames[7] = {"Воскресенье", "Понедельник", "Вторник", "Среда",
                                        "Четверг",     "Пятница",     "Суббота"};
  // % 7 keeps any weekday value inside the table.
  return kNames[st.wDayOfWeek % 7];
}

std::string hresultText(int32_t hr) {
  // Zero and negative codes try the system text first; a positive code such as 7 skips it and,
  // absent from the table, prints as "0x00000007".
  if (hr <= 0) {
    std::string text = systemErrorTextNarrow(static_cast<uint32_t>(hr));
    if (!text.empty()) return text;
  }
  static const struct {
    uint32_t hr;
    const char* text;
  } kKnown[] = {
      {0x00000000u, "S_OK"},          {0x00000001u, "S_FALSE"},     {0x80004001u, "E_NOTIMPL"},
      {0x8007000Eu, "E_OUTOFMEMORY"}, {0x80004002u, "E_NOINTERFACE"}, {0x80004004u, "E_ABORT"},
      {0x80004005u, "E_FAIL"},        {0x8000FFFFu, "E_UNEXPECTED"}, {0x80070057u, "E_INVALIDARG"},
      {0x80004003u, "E_POINTER"},     {0x80070006u, "E_HANDLE"},    {0x80070005u, "E_ACCESSDENIED"},
      {0x8000000Au, "E_PENDING"},
  };
  for (const auto& known : kKnown) {
    if (known.hr == static_cast<uint32_t>(hr)) return known.text;
  }
  char buffer[11];
  std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<uint32_t>(hr));
  return buffer;
}

std::string hresultMessage(const char* text, int32_t hr) {
  std::string code = hresultText(hr);
  std::string message = text != nullptr ? text : "";
  if (code.empty()) return message;
  return message + " (" + code + ")";
}

}  // namespace vr_util
