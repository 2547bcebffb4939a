/*
 * Converts between system-clock time points, local calendar fields and local FileTime ticks, all
 * reading one replaceable clock source; a separate offset table, filled ahead of time with
 * localtime_r, lets a signal handler get local time by arithmetic alone.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {
namespace {

// Never destroyed: threads that outlive main (a media's streaming thread
// writing its last log line) still read it.
ClockSource& clockSource() {
  static ClockSource* const source = new ClockSource;
  return *source;
}

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;

// Days from 1970-01-01 to a civil date, counting years from March so the leap day falls last; for
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468
// gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The zone's offsets for signalSafeLocalTime: from[i] is the first second
// (Unix time) of offset[i]; from[0] is the earliest time there is.
constexpr int kMaxOffsets = 8;
struct OffsetTable {
  int count = 0;
  int64_t from[kMaxOffsets] = {};
  int64_t offset[kMaxOffsets] = {};
};
// Written only by prepareSignalSafeLocalTime and read without a lock by signalSafeLocalTime.
OffsetTable g_offsets;

// Seconds east of UTC in the process's zone at t.
int64_t offsetAt(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace

void prepareSignalSafeLocalTime() {
  constexpr time_t kWeek = 7 * 86400;
  OffsetTable table;
  time_t before = std::time(nullptr);
  // INT64_MIN makes the first entry cover any time before the first change found.
  table.from[0] = INT64_MIN;
  table.offset[0] = offsetAt(before);
  table.count = 1;
  // Week by week through the coming year; a change is then found to the
  // second by halving the week it lies in.
  for (int week = 1; week <= 53 && table.count < kMaxOffsets; ++week) {
    const time_t after = before + kWeek;
    const int64_t offset = offsetAt(after);
    if (offset != table.offset[table.count - 1]) {
      time_t low = before;
      time_t high = after;
      // low keeps the old offset and high the new one, so once they are a second apart high is the
      // first second of the new offset.
      while (high - low > 1) {
        const time_t middle = low + (high - low) / 2;
        (offsetAt(middle) == offset ? high : low) = middle;
      }
      table.from[table.count] = high;
      table.offset[table.count] = offset;
      ++table.count;
    }
    before = after;
  }
  g_offsets = table;
}

SystemTime signalSafeLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t offset = 0;
  // from[] rises, so the last entry whose start has passed wins; with count 0 (never prepared) the
  // offset stays 0, which is UTC.
  for (int i = 0; i < g_offsets.count && g_offsets.from[i] <= now.tv_sec; ++i) {
    offset = g_offsets.offset[i];
  }
  // Local seconds are moved to the 1601 epoch and scaled to 100-ns ticks so that
  // fileTimeToSystemTime, itself pure arithmetic, can split them.
  const int64_t local = int64_t{now.tv_sec} + offset;
  return fileTimeToSystemTime((local + kEpochDifferenceSeconds) * kFileTimeTicksPerSecond +
                              now.tv_nsec / 100);
}

void setClockForTesting(ClockSource clock) { clockSource() = std::move(clock); }

std::chrono::system_clock::time_point now() {
  const ClockSource& source = clockSource();
  return source ? source() : std::chrono::system_clock::now();
}

SystemTime toLocalSystemTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 borrows: -1 ms gives seconds 0 and
  // millis -1, which become second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  struct tm local {};
  localtime_r(&seconds, &local);
  SystemTime st;
  st.wYear = static_cast<uint16_t>(local.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  st.wDay = static_cast<uint16_t>(local.tm_mday);
  st.wHour = static_cast<uint16_t>(local.tm_hour);
  st.wMinute = static_cast<uint16_t>(local.tm_min);
  st.wSecond = static_cast<uint16_t>(local.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(millis);
  return st;
}

SystemTime getLocalTime() { return toLocalSystemTime(now()); }

FileTime systemTimeToFileTime(const SystemTime& st) {
  int64_t days = daysFromCivil(st.wYear, st.wMonth, st.wDay);
  // The fields are taken as they stand, with no zone conversion, so the result counts local-clock
  // ticks.
  int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return (seconds + kEpochDifferenceSeconds) * kFileTimeTicksPerSecond +
         static_cast<int64_t>(st.wMilliseconds) * 10000;
}

SystemTime fileTimeToSystemTime(FileTime ft) {
  int64_t totalMs = ft / 10000;
  int64_t seconds = totalMs / 1000 - kEpochDifferenceSeconds;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Floors the day for times before 1970: -1 second gives days 0 and rest -1, then days -1 and
  // rest 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // civil_from_days
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  SystemTime st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(m);
  st.wDay = static_cast<uint16_t>(d);
  st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<uint16_t>(rest / 3600);
  st.wMinute = static_cast<uint16_t>((rest / 60) % 60);
  st.wSecond = static_cast<uint16_t>(rest % 60);
  st.wMilliseconds = static_cast<uint16_t>(totalMs % 1000);
  return st;
}

}  // namespace platform
