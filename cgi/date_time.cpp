#include "cgi/date_time.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMsPerDay = kSecondsPerDay * 1000;
constexpr double kUnixEpochOleDay = 25569.0;
constexpr int64_t kOleEpochToUnixSeconds = 2209161600;  // 25569 days
constexpr double kFileTimeTicksPerDay = 864000000000.0;
constexpr double kFileTimeEpochToOleDays = 109205.0;    // 1601-01-01 .. 1899-12-30

const boost::posix_time::ptime& unixEpoch() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

// Qt's ISO reader stops where it likes and ignores the rest, so
// "2021-03-04T05:06:07 foo" or "...Zjunk" would pass as a date-time and the
// whole text would travel on into addresses and log lines. Only whole texts
// of these forms go to Qt.
bool hasIsoForm(const QString& text) {
  static const QRegularExpression form(QRegularExpression::anchoredPattern(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "(?:T[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]+)?)?"
      "(?:[Zz]|[+-][0-9]{2}(?::?[0-9]{2})?)?)?"));
  return form.match(text).hasMatch();
}

// A seconds count as the C library's time_t, or nothing when it does not fit.
bool toTimeT(int64_t seconds, std::time_t* out) {
  *out = static_cast<std::time_t>(seconds);
  return static_cast<int64_t>(*out) == seconds;
}

QDateTime dateTimeFromSeconds(int64_t seconds, Qt::TimeSpec spec) {
  if (spec == Qt::TimeZone || spec == Qt::OffsetFromUTC)
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::systemTimeZone());
  return QDateTime::fromSecsSinceEpoch(seconds, spec);
}

// Seconds since 1970 of a date-time, truncated toward zero.
int64_t wholeSeconds(const QDateTime& dateTime) {
  return dateTime.toMSecsSinceEpoch() / 1000;
}

}  // namespace

QDateTime parseIsoDateTime(const QString& text) {
  if (!hasIsoForm(text)) return QDateTime();
  return QDateTime::fromString(text, Qt::ISODate);
}

int64_t oleDateToTimeT(double oleDate) {
  // A whole second is stored a hair below itself (10:00:00 is
  // 45047.416666666664): the reading is rounded to the nearest millisecond
  // before its fraction of a second is dropped, so it keeps its second.
  const double ms = (oleDate - kUnixEpochOleDay) * static_cast<double>(kMsPerDay);
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
  return std::llround(ms) / 1000;
}

double timeTToOleDate(int64_t seconds) {
  return static_cast<double>(seconds + kOleEpochToUnixSeconds) / static_cast<double>(kSecondsPerDay);
}

int64_t localReadingOf(int64_t instant) {
  std::time_t t;
  std::tm fields{};
  if (!toTimeT(instant, &t) || localtime_r(&t, &fields) == nullptr) return instant;
  return static_cast<int64_t>(timegm(&fields));
}

int64_t instantOfLocalReading(int64_t reading) {
  std::time_t t;
  std::tm fields{};
  if (!toTimeT(reading, &t) || gmtime_r(&t, &fields) == nullptr) return reading;
  // Daylight saving as the zone has it at that reading. Taking it as never
  // in effect would move every summer reading by an hour, and a reading
  // written from a text would no longer read back as that text. The C
  // library's own choice (tm_isdst -1) in the hour that the autumn change
  // repeats depends on what it converted before, so both readings are
  // tried: standard time wins where both exist, and a reading in the
  // spring gap is taken as standard time too.
  const auto instantAs = [&fields](int isDst, std::time_t* instant) {
    std::tm asked = fields;
    asked.tm_isdst = isDst;
    *instant = std::mktime(&asked);
    std::tm shown{};
    return *instant != static_cast<std::time_t>(-1) && localtime_r(instant, &shown) != nullptr &&
           (shown.tm_isdst > 0) == (isDst > 0) && shown.tm_hour == fields.tm_hour &&
           shown.tm_min == fields.tm_min && shown.tm_mday == fields.tm_mday;
  };
  std::time_t standard = 0;
  std::time_t summer = 0;
  if (instantAs(0, &standard) || !instantAs(1, &summer)) return static_cast<int64_t>(standard);
  return static_cast<int64_t>(summer);
}

QDateTime oleDateToDateTime(double oleDate, Qt::TimeSpec spec) {
  const int64_t reading = oleDateToTimeT(oleDate);
  std::time_t t;
  std::tm fields{};
  if (!toTimeT(reading, &t) || gmtime_r(&t, &fields) == nullptr) return QDateTime();
  int64_t instant = instantOfLocalReading(reading);
  // The instant reaches Qt as an unsigned 32-bit count, so readings from
  // 2106-02-07 on wrap; earlier instants before 1970 are kept as they are.
  if (instant >= 0) instant = static_cast<uint32_t>(instant);
  return dateTimeFromSeconds(instant, spec);
}

QString oleDateToIsoText(double oleDate, Qt::TimeSpec spec) {
  const QDateTime dateTime = oleDateToDateTime(oleDate, spec);
  return dateTime.isValid() ? dateTime.toString(Qt::ISODate) : QString();
}

int64_t oleDateToSeconds(double oleDate, Qt::TimeSpec spec) {
  const QDateTime dateTime = oleDateToDateTime(oleDate, spec);
  return dateTime.isValid() ? wholeSeconds(dateTime) : 0;
}

int64_t isoTextToTimeT(const QString& text) {
  const QDateTime dateTime = parseIsoDateTime(text);
  return dateTime.isValid() ? wholeSeconds(dateTime) : 0;
}

double isoTextToOleDate(const QString& text) {
  return timeTToOleDate(localReadingOf(isoTextToTimeT(text)));
}

boost::posix_time::ptime ptimeFromTimeT(int64_t seconds) {
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(seconds));
  return unixEpoch() + boost::posix_time::seconds(low);
}

int64_t ptimeToTimeT(const boost::posix_time::ptime& time) {
  if (time.is_special()) return 0;
  const int64_t micros = (time - unixEpoch()).total_microseconds();
  return static_cast<int32_t>(static_cast<uint32_t>(micros / 1000000));
}

boost::posix_time::ptime isoTextToPtime(const QString& text) {
  const QDateTime dateTime = parseIsoDateTime(text);
  if (!dateTime.isValid()) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  return ptimeFromTimeT(wholeSeconds(dateTime));
}

QString ptimeToIsoText(const boost::posix_time::ptime& time, Qt::TimeSpec spec) {
  if (time.is_special()) return QString();
  const int64_t seconds = ptimeToTimeT(time);
  if (spec == Qt::UTC) return dateTimeFromSeconds(seconds, Qt::UTC).toString(Qt::ISODate);
  const QDateTime local = dateTimeFromSeconds(seconds, Qt::LocalTime);
  QString text = local.toString(Qt::ISODate);
  if (spec == Qt::TimeZone || spec == Qt::OffsetFromUTC) text += utcOffsetText(local);
  return text;
}

QString utcOffsetText(const QDateTime& dateTime) {
  return formatUtcOffset(dateTime.toLocalTime().offsetFromUtc());
}

QString formatUtcOffset(int offsetSeconds) {
  const int hours = offsetSeconds / 3600;
  const int minutes = (offsetSeconds - hours * 3600) / 60;
  // The sign comes from the offset itself: an offset under an hour west of
  // UTC has zero hours but is still negative.
  const QChar sign = offsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
  return QStringLiteral("%1%2:%3")
      .arg(sign)
      .arg(std::abs(hours), 2, 10, QLatin1Char('0'))
      .arg(std::abs(minutes), 2, 10, QLatin1Char('0'));
}

QString currentDateTimeText(bool utc) {
  return daysAgoText(0, utc);
}

QString daysAgoText(int days, bool utc) {
  const auto sinceEpoch = platform::now().time_since_epoch();
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(ms, utc ? Qt::UTC : Qt::LocalTime);
  return now.addDays(-days).toString(Qt::ISODate);
}

double fileTimeToOleDate(uint64_t ticks) {
  return static_cast<double>(ticks) / kFileTimeTicksPerDay - kFileTimeEpochToOleDays;
}

uint64_t oleDateToFileTime(double oleDate) {
  // Rounded to the millisecond for the same reason as oleDateToTimeT.
  constexpr double kTicksPerMs = 10000.0;
  const double ms =
      std::round((oleDate + kFileTimeEpochToOleDays) * kFileTimeTicksPerDay / kTicksPerMs);
  if (!(ms > 0.0)) return 0;
  if (ms * kTicksPerMs >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms) * 10000u;
}
