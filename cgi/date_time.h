// The time conversions of WebCgiGate: the one set of functions between
//  - OLE automation dates of the video server's database: days since
//    1899-12-30 00:00 (day 25569 is 1970-01-01) that read the *local wall
//    clock* of the server (1.5 is 1899-12-31 12:00 local time);
//  - ISO 8601 texts of the HTTP API: written yyyy-MM-ddTHH:mm:ss without a
//    fraction, local time without a suffix, UTC with "Z"; read with an
//    optional fraction and an optional "Z" or UTC offset (no suffix: local);
//  - seconds since 1970-01-01 00:00 UTC (signed 64-bit);
//  - boost ptime values of the export client, holding an instant as a UTC
//    clock reading (epoch 1970-01-01 00:00).
// The time zone is the process's (TZ or /etc/localtime).
//
// Deliberate quirks that callers and peers rely on:
//  - oleDateToTimeT rounds to the nearest millisecond and then drops the
//    fraction of a second: 2021-03-04 10:00:00 (44259.416666666664) reads
//    10:00:00, 10:00:00.9 reads 10:00:00.
//  - ptime values carry signed 32-bit seconds (1901-12-13 .. 2038-01-19);
//    larger counts wrap to their low 32 bits.
//  - oleDateToDateTime takes its instant as an unsigned 32-bit count of
//    seconds from 1970 onwards, so readings from 2106-02-07 wrap.
// Instants before 1970 are converted correctly (proleptic, as the C library
// and Qt compute them).
//
// Thread-safety: stateless; the C library's time zone is read on each call.
#pragma once

#include <QDateTime>
#include <QString>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

// Reads an ISO date-time text in the forms WebCgiGate accepts, the whole text
// and nothing after it:
//   yyyy-MM-dd[THH:mm[:ss[(.|,)fraction]][Z|(+|-)HH[[:]mm]]]
// No suffix means local time. Returns an invalid QDateTime for anything else,
// trailing text included.
QDateTime parseIsoDateTime(const QString& text);

int64_t oleDateToTimeT(double oleDate);
double timeTToOleDate(int64_t seconds);

// The instant at which the local clock shows the OLE reading, in the
// requested Qt::TimeSpec (Qt::LocalTime shows the reading again; Qt::UTC
// shows the UTC clock of that instant). Invalid only for OLE dates beyond
// the C library's calendar.
QDateTime oleDateToDateTime(double oleDate, Qt::TimeSpec spec = Qt::LocalTime);
// ISO text of oleDateToDateTime; empty when that is invalid.
QString oleDateToIsoText(double oleDate, Qt::TimeSpec spec = Qt::LocalTime);
// Seconds since 1970 of oleDateToDateTime; the time spec does not change it.
int64_t oleDateToSeconds(double oleDate, Qt::TimeSpec spec = Qt::UTC);

// The OLE date reading the local wall clock at the instant the text names
// (a fraction of a second is dropped). An unreadable text gives the OLE date
// of the local reading of 1970-01-01 00:00 UTC.
double isoTextToOleDate(const QString& text);
// Seconds since 1970 of the instant the text names, truncated toward zero;
// 0 for an unreadable text.
int64_t isoTextToTimeT(const QString& text);

// The epoch plus the low 32 bits of seconds, as a signed count.
boost::posix_time::ptime ptimeFromTimeT(int64_t seconds);
// Whole seconds from the epoch, truncated toward zero, cut to the low 32 bits
// and sign-extended; 0 for a special value (not-a-date-time, infinities).
int64_t ptimeToTimeT(const boost::posix_time::ptime& time);
// The instant the text names; not-a-date-time for an unreadable text.
boost::posix_time::ptime isoTextToPtime(const QString& text);
// Qt::LocalTime: local reading, no suffix; Qt::UTC: UTC reading with "Z";
// Qt::TimeZone (or Qt::OffsetFromUTC): local reading followed by the zone's
// offset, e.g. 2021-03-04T15:00:00+03:00. Empty for a special value.
QString ptimeToIsoText(const boost::posix_time::ptime& time, Qt::TimeSpec spec);

// The system zone's offset from UTC at that date-time, e.g. "+03:00".
QString utcOffsetText(const QDateTime& dateTime);
// Seconds east of UTC as a sign, two-digit hours, a colon and two-digit
// minutes (seconds dropped): 10800 "+03:00", -12600 "-03:30", 0 "+00:00".
QString formatUtcOffset(int offsetSeconds);

// ISO text of the current time (platform clock), local or UTC; daysAgoText
// moves it back by that many calendar days.
QString currentDateTimeText(bool utc);
QString daysAgoText(int days, bool utc);

// 100-ns ticks since 1601-01-01 to and from OLE dates (no zone involved;
// an OLE date is read to the nearest millisecond).
double fileTimeToOleDate(uint64_t ticks);
uint64_t oleDateToFileTime(double oleDate);

// Building blocks for code that moves between instants and wall-clock
// readings held as seconds:
// the local wall-clock reading at an instant, counted as if it were UTC;
int64_t localReadingOf(int64_t instant);
// the instant at which the local clock shows a reading counted as if it
// were UTC (daylight saving as the zone has it then; in the hour the
// autumn change repeats, and in the spring gap, standard time).
int64_t instantOfLocalReading(int64_t reading);
