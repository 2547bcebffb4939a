/*
 * Checks the time conversions of date_time.h against fixed instants, each test pinning the
 * process's time zone with ScopedTimeZone so that local-clock readings are known in advance. The
 * zones are POSIX TZ texts: whole- and half-hour offsets east and west of UTC, and one zone with
 * daylight saving for the spring gap and the repeated autumn hour. Many cases go one way and back
 * (ISO text to OLE date to text, seconds to OLE date to seconds), so both directions must agree.
 * One test replaces the platform clock and hands it back at its end.
 */
#include "cgi/date_time.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <string>

#include "tests/support/qt_test_printers.h"
#include "common/log_qt.h"
#include "platform/clock.h"

namespace {

namespace pt = boost::posix_time;

// Runs a test in a fixed time zone (a POSIX TZ text) and restores the
// process's zone afterwards.
class ScopedTimeZone {
 public:
  // The old TZ is copied into saved_ rather than kept as a pointer, because the next setenv may
  // invalidate what getenv returned; tzset makes the C library read the new TZ.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // When no TZ was set before, it is unset again rather than left empty, so the zone falls back
    // to the system default; tzset then discards the test zone.
    if (hadZone_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

// POSIX TZ offsets count west of UTC, so "-3" is three hours east. The angle brackets quote a zone
// name that contains signs and digits.
constexpr const char* kUtc = "UTC0";
constexpr const char* kUtcPlus3 = "<+03>-3";
constexpr const char* kUtcPlus530 = "<+0530>-5:30";
constexpr const char* kUtcMinus330 = "<-0330>3:30";
// One hour east, with summer time from the last Sunday of March at 02:00 (the default hour) to the
// last Sunday of October at 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

const double kMarch4Noon = 44259.5;  // 2021-03-04 12:00

double oleOf(int day, int hour, int minute) {
  // Days plus minutes over 1440, e.g. oleOf(44259, 15, 0) = 44259 + 900/1440 = 44259.625.
  return day + (hour * 60 + minute) / 1440.0;
}

TEST(DateTimeTest, OleDateReadsAsLocalWallClock) {
  ScopedTimeZone zone(kUtcPlus3);
  EXPECT_EQ(oleDateToIsoText(kMarch4Noon), "2021-03-04T12:00:00");
  EXPECT_EQ(oleDateToIsoText(kMarch4Noon, Qt::UTC), "2021-03-04T09:00:00Z");
  // Noon at UTC+3 is 09:00 UTC, 1614859200 - 10800 = 1614848400. The time spec only changes the
  // display, never the count.
  EXPECT_EQ(oleDateToSeconds(kMarch4Noon, Qt::UTC), 1614848400);
  EXPECT_EQ(oleDateToSeconds(kMarch4Noon, Qt::LocalTime), 1614848400);
}

TEST(DateTimeTest, OleDatesOfWholeSecondsKeepTheirSecond) {
  ScopedTimeZone zone(kUtc);
  // The doubles a database stores for whole seconds, most of them a hair
  // below the second.
  const struct {
    double ole;
    const char* text;
  } cases[] = {
      {44259.416666666664, "2021-03-04T10:00:00"},
      {45047.416666666664, "2023-05-01T10:00:00"},
      {45047.41689814815, "2023-05-01T10:00:20"},
      {45047.41736111111, "2023-05-01T10:01:00"},
      {45047.99998842592, "2023-05-01T23:59:59"},
      {44259 + (10 * 3600 + 0.9) / 86400.0, "2021-03-04T10:00:00"},  // fraction dropped
      {44259 + (10 * 3600 - 0.0004) / 86400.0, "2021-03-04T10:00:00"},
  };
  for (const auto& c : cases) {
    // Seventeen digits print the whole double when a case fails.
    EXPECT_EQ(oleDateToIsoText(c.ole), c.text) << std::setprecision(17) << c.ole;
    // In UTC0 a text without a suffix parses as local time, which here equals UTC, so both sides
    // count the same instant.
    EXPECT_EQ(oleDateToSeconds(c.ole),
              QDateTime::fromString(c.text, Qt::ISODate).toSecsSinceEpoch());
  }
  // Every second of a day, as days plus seconds over 86400 (the way the
  // recorder writes them) and as the gateway writes them back.
  const int64_t day = oleDateToTimeT(45047.0);
  for (int second = 0; second < 86400; ++second) {
    // ASSERT stops at the first bad second rather than reporting up to 86400 failures. The second
    // check covers the reverse direction through timeTToOleDate.
    ASSERT_EQ(oleDateToTimeT(45047 + second / 86400.0), day + second) << second;
    ASSERT_EQ(oleDateToTimeT(timeTToOleDate(day + second)), day + second) << second;
  }
  // 2023-05-01 10:00 UTC is 1682935200 s; times 10^7 plus the 1601-to-1970 ticks gives
  // 133274088000000000, which is exact only if the double is first rounded to the millisecond.
  EXPECT_EQ(oleDateToFileTime(45047.416666666664), 133274088000000000ULL);
}

TEST(DateTimeTest, IsoTextBecomesLocalWallClockOleDate) {
  struct Case {
    const char* zone;
    const char* text;
    double ole;
  };
  const Case cases[] = {
      {kUtcPlus3, "2021-03-04T12:00:00", kMarch4Noon},
      {kUtcPlus3, "2021-03-04T12:00:00.900", kMarch4Noon},  // fraction dropped
      {kUtcPlus3, "2021-03-04T12:00:00Z", oleOf(44259, 15, 0)},
      {kUtcPlus3, "2021-03-04T12:00:00+05:30", oleOf(44259, 9, 30)},
      {kUtcPlus3, "2021-03-04T12:00:00-03:30", oleOf(44259, 18, 30)},
      {kUtcPlus530, "2021-03-04T12:00:00Z", oleOf(44259, 17, 30)},
      {kUtcMinus330, "2021-03-04T12:00:00Z", oleOf(44259, 8, 30)},
      {kUtcMinus330, "2021-03-04T12:00:00", kMarch4Noon},
      {kUtc, "1970-01-01T00:00:00", 25569.0},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    // A tolerance of 1e-9 day is about 86 µs, well under the second the conversion keeps.
    EXPECT_NEAR(isoTextToOleDate(c.text), c.ole, 1e-9) << c.zone << " " << c.text;
  }
  ScopedTimeZone zone(kUtcPlus3);
  // 12:00 at UTC+3 is day 44259 plus exactly one half, which a double holds without error, so
  // equality is required here.
  EXPECT_EQ(isoTextToOleDate("2021-03-04T12:00:00"), 44259.5);  // exactly
}

TEST(DateTimeTest, IsoTextRoundTripsThroughOleDateAsLocalReading) {
  struct Case {
    const char* zone;
    const char* text;
    const char* reading;
  };
  const Case cases[] = {
      {kUtcPlus3, "2021-03-04T12:00:00", "2021-03-04T12:00:00"},
      {kUtcPlus3, "2021-03-04T12:00:00Z", "2021-03-04T15:00:00"},
      {kUtcPlus3, "2024-05-01T10:00:00", "2024-05-01T10:00:00"},
      // Summer time: the reading keeps its hour.
      {kCentralEurope, "2021-07-01T12:00:00", "2021-07-01T12:00:00"},
      {kCentralEurope, "2021-07-01T12:00:00Z", "2021-07-01T14:00:00"},
      {kCentralEurope, "2021-01-15T12:00:00", "2021-01-15T12:00:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const double ole = isoTextToOleDate(c.text);
    // Through the double some readings land a hair below the second.
    const QString back = oleDateToIsoText(ole + 1e-9);
    EXPECT_EQ(back, c.reading) << c.zone << " " << c.text;
  }
}

// Readings of a zone with daylight saving (Central Europe) as the archive
// routes and the export task status show them.
TEST(DateTimeTest, ReadingsAcrossDaylightSaving) {
  ScopedTimeZone zone(kCentralEurope);
  const auto oleOfReading = [](const char* reading) {
    // The wall-clock reading is written with Z so that it counts as if it were UTC; timeTToOleDate
    // is plain arithmetic (25569 + seconds / 86400), so the result is the OLE date showing that
    // reading.
    return timeTToOleDate(QDateTime::fromString(reading, Qt::ISODate).toUTC().toSecsSinceEpoch());
  };
  const auto readingAt = [](const char* reading) {
    const int64_t seconds = QDateTime::fromString(reading, Qt::ISODate).toUTC().toSecsSinceEpoch();
    // Turns the reading into the instant the local clock shows it, and then shows that instant as
    // a local reading with its offset.
    return ptimeToIsoText(ptimeFromTimeT(instantOfLocalReading(seconds)), Qt::TimeZone);
  };
  const struct {
    const char* name;
    const char* reading;  // the wall clock, no offset
    const char* shown;    // as the task status shows it
    const char* folder;   // the date folder of a recording starting then
  } cases[] = {
      {"summer", "2024-07-01T12:00:00Z", "2024-07-01T12:00:00+02:00", "2024_07_01"},
      {"winter", "2024-01-15T12:00:00Z", "2024-01-15T12:00:00+01:00", "2024_01_15"},
      {"late summer evening", "2024-07-01T23:30:00Z", "2024-07-01T23:30:00+02:00", "2024_07_01"},
      {"spring gap", "2024-03-31T02:30:00Z", "2024-03-31T03:30:00+02:00", "2024_03_31"},
      {"repeated hour", "2024-10-27T02:05:00Z", "2024-10-27T02:05:00+01:00", "2024_10_27"},
      {"before the repeat", "2024-10-27T01:59:59Z", "2024-10-27T01:59:59+02:00", "2024_10_27"},
      {"after the repeat", "2024-10-27T03:00:00Z", "2024-10-27T03:00:00+01:00", "2024_10_27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double ole = oleOfReading(c.reading);
    EXPECT_EQ(oleDateToDateTime(ole).toString("yyyy_MM_dd"), c.folder);
    // oleDateToSeconds defaults to Qt::UTC, and the shown text must match what readingAt finds by
    // the other route.
    EXPECT_EQ(ptimeToIsoText(ptimeFromTimeT(oleDateToSeconds(ole)), Qt::TimeZone), c.shown);
    EXPECT_EQ(readingAt(c.reading), c.shown);
  }
  // The repeated hour reads the same whatever was converted before it.
  for (const char* before : {"2024-10-27T01:30:00Z", "2024-10-27T03:30:00Z", "2024-07-01T12:00:00Z",
                             "2024-01-15T12:00:00Z"}) {
    SCOPED_TRACE(before);
    readingAt(before);
    EXPECT_EQ(readingAt("2024-10-27T02:05:00Z"), "2024-10-27T02:05:00+01:00");
    // A localtime_r call on a summer-time instant of the same night must not tip the next reading
    // of the repeated hour into summer time.
    std::time_t summerInstant = 1729989000;  // 2024-10-27 00:30 UTC, 02:30 summer time
    std::tm fields{};
    localtime_r(&summerInstant, &fields);
    EXPECT_EQ(readingAt("2024-10-27T02:05:00Z"), "2024-10-27T02:05:00+01:00");
  }
}

TEST(DateTimeTest, DatesBefore1970AreConverted) {
  ScopedTimeZone zone(kUtcPlus3);
  // An empty database row reads as OLE date 0.
  EXPECT_EQ(oleDateToIsoText(0.0), "1899-12-30T00:00:00");
  EXPECT_EQ(oleDateToIsoText(1.5), "1899-12-31T12:00:00");
  // OLE day 0 is the epoch of the format itself, so the local reading at the start of it gives
  // exactly 0.0.
  EXPECT_EQ(isoTextToOleDate("1899-12-30T00:00:00"), 0.0);
  EXPECT_EQ(isoTextToOleDate("1960-06-15T12:00:00"), 22082.5);
  EXPECT_EQ(oleDateToIsoText(22082.5), "1960-06-15T12:00:00");
  // 1970-01-01 00:00 local at UTC+3 is an instant of 1969.
  EXPECT_EQ(oleDateToSeconds(25569.0), -10800);
  EXPECT_EQ(isoTextToTimeT("1969-12-31T23:59:59Z"), -1);

  // Declared after zone, so it is destroyed first: the UTC zone gives way to UTC+3, and then zone
  // restores the process's own setting.
  ScopedTimeZone utc(kUtc);
  EXPECT_EQ(oleDateToSeconds(25569.0), 0);
}

TEST(DateTimeTest, InstantsPast32BitSecondsWrapInOle) {
  ScopedTimeZone zone(kUtc);
  // 4294967295 is the largest unsigned 32-bit count of seconds; the 1e-9 nudge keeps the double
  // from falling below that second, and one second more wraps to 0, i.e. 1970-01-01.
  const double lastSecond = 25569.0 + 4294967295.0 / 86400 + 1e-9;
  EXPECT_EQ(oleDateToIsoText(lastSecond), "2106-02-07T06:28:15");
  EXPECT_EQ(oleDateToIsoText(lastSecond + 1.0 / 86400), "1970-01-01T00:00:00");
}

TEST(DateTimeTest, PtimeCarriesSigned32BitSeconds) {
  EXPECT_EQ(ptimeFromTimeT(0), pt::ptime(boost::gregorian::date(1970, 1, 1)));
  EXPECT_EQ(ptimeFromTimeT(-1), pt::time_from_string("1969-12-31 23:59:59"));
  EXPECT_EQ(ptimeFromTimeT(2147483647), pt::time_from_string("2038-01-19 03:14:07"));
  // 2^31 has only its top bit set in the low 32 bits, so as a signed count it is -2^31, which is
  // 1901-12-13 20:45:52.
  EXPECT_EQ(ptimeFromTimeT(2147483648LL), pt::time_from_string("1901-12-13 20:45:52"));
  EXPECT_EQ(ptimeToTimeT(pt::time_from_string("2038-01-19 03:14:08")), -2147483648LL);
  EXPECT_EQ(ptimeToTimeT(pt::time_from_string("2021-03-04 12:00:00.999")), 1614859200);
  // Half a second before the epoch truncates toward zero to 0, not down to -1.
  EXPECT_EQ(ptimeToTimeT(pt::time_from_string("1969-12-31 23:59:59.5")), 0);  // toward zero
}

TEST(DateTimeTest, PtimeIsoTextShowsTheRequestedZone) {
  const pt::ptime noonUtc = pt::time_from_string("2021-03-04 12:00:00");
  struct Case {
    const char* zone;
    Qt::TimeSpec spec;
    const char* text;
  };
  const Case cases[] = {
      {kUtcPlus3, Qt::TimeZone, "2021-03-04T15:00:00+03:00"},
      {kUtcPlus3, Qt::UTC, "2021-03-04T12:00:00Z"},
      {kUtcPlus3, Qt::LocalTime, "2021-03-04T15:00:00"},
      {kUtcPlus530, Qt::TimeZone, "2021-03-04T17:30:00+05:30"},
      {kUtcMinus330, Qt::TimeZone, "2021-03-04T08:30:00-03:30"},
      {kUtc, Qt::TimeZone, "2021-03-04T12:00:00+00:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(ptimeToIsoText(noonUtc, c.spec), c.text) << c.zone;
  }
}

TEST(DateTimeTest, IsoTextToPtimeHonoursOffsets) {
  ScopedTimeZone zone(kUtcPlus3);
  // Local 10:00 at UTC+3 is 07:00 UTC, and the ptime holds that UTC reading.
  EXPECT_EQ(isoTextToPtime("2024-03-01T10:00:00"), pt::time_from_string("2024-03-01 07:00:00"));
  EXPECT_EQ(isoTextToPtime("2024-03-01T07:00:00Z"), pt::time_from_string("2024-03-01 07:00:00"));
  EXPECT_EQ(isoTextToPtime("2024-03-01T12:30:00+05:30"),
            pt::time_from_string("2024-03-01 07:00:00"));
}

TEST(DateTimeTest, UnreadableTextsGiveNeutralValues) {
  ScopedTimeZone zone(kUtcPlus3);
  for (const char* text : {"", "garbage", "2021-03-04T12:00:00 trailing"}) {
    EXPECT_TRUE(isoTextToPtime(text).is_not_a_date_time()) << text;
    EXPECT_EQ(isoTextToTimeT(text), 0) << text;
  }
  const pt::ptime none(pt::not_a_date_time);
  EXPECT_EQ(ptimeToTimeT(none), 0);
  EXPECT_EQ(ptimeToIsoText(none, Qt::TimeZone), "");
}

TEST(DateTimeTest, ParseAcceptsWholeIsoTextsOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2021-03-04T05:06:07", true},
      {"2021-03-04T05:06:07Z", true},
      {"2021-03-04T05:06:07+03:00", true},
      {"2021-03-04T05:06:07+0300", true},
      {"2021-03-04T05:06:07-03", true},
      {"2021-03-04T05:06:07.900", true},
      {"2021-03-04T05:06:07,9", true},
      {"2021-03-04T05:06", true},
      {"2021-03-04", true},
      {"2021-03-04T05:06:07 foo", false},
      {"2021-03-04T05:06:07foo", false},
      {"2021-03-04T05:06:07Zjunk", false},
      {"2021-03-04T05:06:07\n", false},
      {"2021-03-04T05:06:07&id=9", false},
      {"2021-03-04 05:06:07", false},
      {" 2021-03-04T05:06:07", false},
      {"2021-13-04T05:06:07", false},
      {"2021-3-4T05:06:07", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseIsoDateTime(c.text).isValid(), c.valid) << c.text;
  }
}

TEST(DateTimeTest, FormatsUtcOffsets) {
  struct Case {
    int seconds;
    const char* text;
  };
  const Case cases[] = {
      {10800, "+03:00"}, {-12600, "-03:30"}, {0, "+00:00"},     {19800, "+05:30"},
      {20700, "+05:45"}, {-36000, "-10:00"}, {10859, "+03:00"}, {-1800, "-00:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatUtcOffset(c.seconds), c.text) << c.seconds;
}

TEST(DateTimeTest, CurrentTimeTextsFollowThePlatformClock) {
  ScopedTimeZone zone(kUtcPlus3);
  const auto instant = std::chrono::system_clock::from_time_t(1614859200);  // 12:00Z
  platform::setClockForTesting([instant] { return instant; });
  EXPECT_EQ(currentDateTimeText(true), "2021-03-04T12:00:00Z");
  EXPECT_EQ(currentDateTimeText(false), "2021-03-04T15:00:00");
  // Three calendar days back from 2021-03-04 crosses the end of February, which has 28 days in
  // 2021.
  EXPECT_EQ(daysAgoText(3, true), "2021-03-01T12:00:00Z");
  EXPECT_EQ(daysAgoText(4, false), "2021-02-28T15:00:00");
  // EXPECT_EQ never returns early, so this line is always reached and the fixed clock is handed
  // back.
  platform::setClockForTesting({});
}

TEST(DateTimeTest, FileTimesAndOleDatesShareTheDay) {
  const uint64_t unixEpochTicks = 116444736000000000ULL;
  EXPECT_EQ(fileTimeToOleDate(unixEpochTicks), 25569.0);
  EXPECT_EQ(oleDateToFileTime(25569.0), unixEpochTicks);
  // Half a day is 43200 s, or 432000000000 ticks of 100 ns.
  EXPECT_EQ(oleDateToFileTime(25569.5), unixEpochTicks + 432000000000ULL);
  EXPECT_EQ(fileTimeToOleDate(0), -109205.0);
  EXPECT_EQ(timeTToOleDate(0), 25569.0);
  // -2209161600 s is exactly -25569 × 86400, the OLE epoch.
  EXPECT_EQ(timeTToOleDate(-2209161600LL), 0.0);
}

}  // namespace
