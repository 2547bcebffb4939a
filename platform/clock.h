// Local time as SYSTEMTIME and FILETIME, read through one injectable clock.
//
// FILETIME values here are 100-ns units since 1601-01-01 of the *local* wall
// clock, as SystemTimeToFileTime gives them for a local SYSTEMTIME. The time
// zone is the process's (TZ or /etc/localtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

struct SystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 is Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

using FileTime = int64_t;
constexpr FileTime kFileTimeTicksPerSecond = 10000000;

// The clock: the current time point of the system clock. Tests replace it.
using ClockSource = std::function<std::chrono::system_clock::time_point()>;

// Installs a clock for the whole process (an empty function restores the
// system clock). Not synchronised with readers: install before threads use it.
void setClockForTesting(ClockSource clock);
std::chrono::system_clock::time_point now();

SystemTime getLocalTime();  // GetLocalTime
SystemTime toLocalSystemTime(std::chrono::system_clock::time_point tp);
// SystemTimeToFileTime of a local SYSTEMTIME (wDayOfWeek is ignored).
FileTime systemTimeToFileTime(const SystemTime& st);
SystemTime fileTimeToSystemTime(FileTime ft);

// Local time in a signal handler, where localtime_r may not be called (it
// takes the time-zone lock, which a crashed thread may hold).
// prepareSignalSafeLocalTime reads the zone's offset now and each change of
// it within the coming year with localtime_r; signalSafeLocalTime reads the
// system clock (never the test clock) and converts with integer arithmetic
// only. After that year the last offset found stays. Prepare before threads
// may crash; preparing again replaces the table.
void prepareSignalSafeLocalTime();
SystemTime signalSafeLocalTime();

}  // namespace platform
