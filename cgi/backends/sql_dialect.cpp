/*
 * Builds the dialect-specific text pieces that go into SQL: the dialect choice by port, quoted
 * local times, OLE date numbers and checked camera ids.
 */
#include "cgi/backends/sql_dialect.h"

#include <QDateTime>
#include <charconv>

#include "cgi/date_time.h"

SqlDialect sqlDialectForPort(int port) {
  // Only exactly 8082 selects that dialect.
  return port == 8082 ? SqlDialect::Port8082 : SqlDialect::Default;
}

QString sqlTimeText(const QString& isoText) {
  QDateTime time = parseIsoDateTime(isoText);
  if (!time.isValid()) return QStringLiteral("''");
  // Only UTC times are shifted, so 11:00-05:00 keeps its 11:00. Milliseconds vanish because the
  // format has no field for them.
  if (time.timeSpec() == Qt::UTC) time = time.toLocalTime();
  return QLatin1Char('\'') + time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) +
         QLatin1Char('\'');
}

QString sqlOleDateText(double oleDate) {
  // to_chars does not follow the C locale, which the application object
  // takes from the environment.
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, oleDate, std::chars_format::general, 16);
  return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

std::optional<int> sqlCameraId(const QString& text) {
  bool ok = false;
  // toInt accepts a sign and leading zeros but fails on overflow such as 2147483648, on spaces and
  // on any trailing text.
  const int id = text.toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return id;
}
