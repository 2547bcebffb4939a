/*
 * ExtendedDatabaseWorker turns archive, camera and server look-ups into SQL text, runs it through
 * the inherited getDataFromXMLRPC and hands back the rows as TableRow maps. The SQL dialect
 * follows the connection port. The 8082 dialect joins archives by GUID, casts quoted time texts
 * and writes TOP(n); the other dialect joins by ID, compares OLE date numbers and appends LIMIT n.
 * A camera id that is not an integer, a failed connection or an empty answer is written to
 * RequestReport as an error, warning or info, and the method returns an empty result. Callers
 * check the report afterwards.
 */
#include "cgi/backends/database_queries.h"

#include <QDebug>
#include <QStringList>
#include <optional>

#include "cgi/backends/sql_dialect.h"
#include "cgi/backends/xml_query.h"
#include "cgi/date_time.h"
#include "cgi/request_report.h"
#include "common/log_qt.h"
#include "common/process_log.h"

namespace {

// One day's fraction for 999 ms: the end of a range includes its last second.
constexpr double kLastSecondOleDays = 1.15625e-05;

// kSharedConnectionError names getCameras, yet rowsOf adds it for every query it runs, so any
// failed query through rowsOf reports this text.
const char kSharedConnectionError[] =
    "getDataFromXMLRPC failed while ExtendedDatabaseWorker::getCameras perfomed. Connection error.";
const char kArchiveExConnectionError[] =
    "getDataFromXMLRPC failed while ExtendedDatabaseWorker::getArchiveEx perfomed. Connection "
    "error.";
const char kCamerasStateConnectionError[] =
    "getCamerasFromXMLRPC failed while ExtendedDatabaseWorker::getCamerasState perfomed. "
    "Connection error.";

// Ends in AND: queryArchive appends the span condition, and [lim] becomes TOP(n) or nothing.
const char kArchiveFrom8082[] =
    "SELECT [lim] StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
    "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=[camid]) AND ";
// Records that start strictly inside the span; the end time is not compared.
const char kArchiveDefault[] =
    "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
    "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=[camid]) AND "
    "(([to] > StartTime ) AND ( StartTime > [from]))";
// The records that overlap the span: they start before its end and end
// after its begin.
const char kArchiveOverlappingDefault[] =
    "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
    "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=[camid]) AND "
    "(([to] > StartTime ) AND ( EndTime > [from]))";
// The record whose start and end enclose the given time, both bounds included; the 8082 form casts
// the time text to datetime.
const char kRecord8082[] =
    "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
    "VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE (VideoEvents.GIndex=[camid]) AND "
    "(CAST([time] AS datetime) BETWEEN StartTime AND EndTime)";
const char kRecordDefault[] =
    "SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents JOIN "
    "VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=[camid]) AND "
    "(StartTime <= [time] AND [time] <= EndTime)";
// The TCP_IP of the computer that runs the camera's vInsp entry.
const char kServerAddress[] =
    "select Comps.TCP_IP from vInsp join cameras on cameras.GType=vInsp.ID join Comps on "
    "vInsp.ComputerID=Comps.ID where cameras.GIndex=[camid]";

// Built once on first use; %2 is the begin and %3 the end, so records overlapping the span are
// taken, bounds included.
const QString& archiveExTemplate() {
  static const QString text = QStringLiteral(
      "  SELECT      StartTime,      EndTime,      VideoArchive.Path as Path,      FileName  "
      "FROM VideoEvents  JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID  WHERE      "
      "(VideoEvents.GIndex=%1)      AND (StartTime <= CAST(%3 AS datetime))      AND (EndTime >= "
      "CAST(%2 AS datetime))");
  return text;
}

// The camera id as SQL digits; records the refusal when the text is not a
// plain integer.
std::optional<QString> cameraIdSql(const QString& cameraId) {
  // sqlCameraId decides what counts as an integer; the value is written back through
  // QString::number, so only its decimal form reaches the SQL.
  std::optional<int> id = sqlCameraId(cameraId);
  if (!id) {
    RequestReport::instance().addError(kReportRequestError,
                                       QStringLiteral("Camera ID is not an integer"));
    return std::nullopt;
  }
  return QString::number(*id);
}

// The SQL text is added in double quotes as info under the same kind, so an empty answer can be
// traced to its query.
void reportNoRows(const QString& sql) {
  RequestReport& report = RequestReport::instance();
  report.addWarning(kReportEmptyResult, QStringLiteral("getDataFromXMLRPC return 0 results"));
  report.addInfo(kReportEmptyResult,
                 QStringLiteral("Sql request = ") + QLatin1Char('"') + sql + QLatin1Char('"'));
}

// The end of a range in the 8082 dialect takes in its last second.
QString withLastMilliseconds(QString timeText) {
  // For a quoted time text the closing quote is replaced by .999', so '...10:05:00' reaches
  // 10:05:00.999 and records starting in the last second count. Text not ending in a quote is
  // returned unchanged.
  if (timeText.endsWith(QLatin1Char('\''))) {
    timeText.chop(1);
    timeText += QStringLiteral(".999'");
  }
  return timeText;
}

// The camera record of a row; nothing once the report holds an error after
// a look-up in the settings.
std::optional<TableRow> cameraRecord(const TableRow& row) {
  // Copies GIndex and Name as text, then takes the stream request from the ONVIF record profile's
  // MediaUri, falling back to RecordParams/VideoRequest when that is empty.
  const QString settings = row.value(QStringLiteral("Settings")).toString();
  TableRow camera;
  camera.insert(QStringLiteral("GIndex"), row.value(QStringLiteral("GIndex")).toString());
  camera.insert(QStringLiteral("Name"), row.value(QStringLiteral("Name")).toString());
  QString request =
      xmlQueryString(settings, QStringLiteral("/Camera/ONVIF/Profiles/Record/MediaUri"));
  // The report is checked after each look-up, so an error already in the report also stops here.
  if (RequestReport::instance().hasError()) return std::nullopt;
  if (request.isEmpty()) {
    request = xmlQueryString(settings, QStringLiteral("/Camera/RecordParams/VideoRequest"));
    if (RequestReport::instance().hasError()) return std::nullopt;
  }
  QString login = xmlQueryBase64(settings, QStringLiteral("/Camera/SpecialAccount/UserName"));
  QString password = xmlQueryBase64(settings, QStringLiteral("/Camera/SpecialAccount/Password"));
  // Without an account in the settings, vInspParams split at ';' into exactly two parts gives the
  // login and the base64 password; any other count leaves both as they were.
  if (login.isEmpty()) {
    const QStringList parts =
        row.value(QStringLiteral("vInspParams")).toString().split(QLatin1Char(';'));
    if (parts.size() == 2) {
      login = parts.at(0);
      password = fromBase64Text(parts.at(1));
    }
  }
  camera.insert(QStringLiteral("Request"), request);
  camera.insert(QStringLiteral("Login"), login);
  camera.insert(QStringLiteral("Password"), password);
  return camera;
}

}  // namespace

// Adds the host and port as info of kind kReportDatabaseError, so later database errors in the
// report come with the connection they used.
ExtendedDatabaseWorker::ExtendedDatabaseWorker(const QString& host, int port)
    : DatabaseWorker(host, port) {
  RequestReport::instance().addInfo(
      kReportDatabaseError,
      QStringLiteral("Database IP = %1; Database port = %2").arg(host, QString::number(port)));
}

// The dialect is chosen by the port alone.
bool ExtendedDatabaseWorker::is8082() const {
  return sqlDialectForPort(port()) == SqlDialect::Port8082;
}

// A failed query adds the connection error and, since rows is then empty, also the empty-result
// warning and its SQL.
QList<TableRow> ExtendedDatabaseWorker::rowsOf(const QString& sql) const {
  QList<TableRow> rows;
  if (!getDataFromXMLRPC(sql, rows)) {
    RequestReport::instance().addError(kReportDatabaseError, QLatin1String(kSharedConnectionError));
  }
  if (rows.isEmpty()) reportNoRows(sql);
  return rows;
}

ArchiveQueryResult ExtendedDatabaseWorker::getArchive(const QString& cameraId, const QString& from,
                                                      const QString& to, int limit) const {
  return queryArchive(cameraId, from, to, limit, false);
}

ArchiveQueryResult ExtendedDatabaseWorker::getArchiveOverlapping(const QString& cameraId,
                                                                 const QString& from,
                                                                 const QString& to,
                                                                 int limit) const {
  return queryArchive(cameraId, from, to, limit, true);
}

// Placeholders are filled in the order [lim], [from], [to], [camid]. In the 8082 dialect the end
// takes in 999 ms of text; in the default dialect kLastSecondOleDays is added to the end's OLE
// date. A limit of 0 writes no TOP or LIMIT clause.
ArchiveQueryResult ExtendedDatabaseWorker::queryArchive(const QString& cameraId,
                                                        const QString& from, const QString& to,
                                                        int limit, bool overlapping) const {
  ArchiveQueryResult result;
  std::optional<QString> id = cameraIdSql(cameraId);
  // A non-integer camera id leaves the result empty with hasLimit false; the refusal is already in
  // the report.
  if (!id) return result;

  QString sql;
  QString fromText;
  QString toText;
  if (is8082()) {
    sql = QLatin1String(kArchiveFrom8082);
    if (overlapping) {
      sql += QStringLiteral(
          "((StartTime < CAST([to] AS datetime)) AND (EndTime > CAST([from] AS datetime)))");
    } else {
      // A limit of exactly 1001 also requires the record's end to lie inside the span, so records
      // must lie wholly within it; the extra parentheses close both conditions together.
      const bool wholly = limit == 1001;
      if (wholly) sql += QStringLiteral("((");
      sql += QStringLiteral(
          "(StartTime < CAST([to] AS datetime)) AND (StartTime > CAST([from] AS datetime))");
      if (wholly) {
        sql += QStringLiteral(
            " AND (EndTime < CAST([to] AS datetime)) AND (EndTime > CAST([from] AS datetime))))");
      }
    }
    sql.replace(QStringLiteral("[lim]"),
                limit != 0 ? QStringLiteral("TOP(%1)").arg(limit) : QString());
    fromText = sqlTimeText(from);
    toText = withLastMilliseconds(sqlTimeText(to));
  } else {
    sql = QLatin1String(overlapping ? kArchiveOverlappingDefault : kArchiveDefault);
    if (limit != 0) sql += QStringLiteral(" LIMIT ") + QString::number(limit);
    fromText = sqlOleDateText(isoTextToOleDate(from));
    toText = sqlOleDateText(isoTextToOleDate(to) + kLastSecondOleDays);
  }
  sql.replace(QStringLiteral("[from]"), fromText);
  sql.replace(QStringLiteral("[to]"), toText);
  sql.replace(QStringLiteral("[camid]"), *id);
  logStream(vr_util::Log::Debug, sql);

  result.rows = rowsOf(sql);
  logStream(vr_util::Log::Info, "Received records: ", result.rows.size());
  // truncated is set when a non-empty answer fills the limit: with limit 50, 50 rows give true and
  // 49 give false. The query cannot tell whether more rows existed.
  if (limit != 0) {
    logStream(vr_util::Log::Debug, "Max records: ", limit);
    result.hasLimit = true;
    result.limit = limit;
    result.truncated = !result.rows.isEmpty() && result.rows.size() == limit;
  }
  return result;
}

// Unlike queryArchive, an empty answer adds no warning, and a failed query returns a fresh empty
// result after logging the camera and span.
ArchiveQueryResult ExtendedDatabaseWorker::getArchiveEx(const QString& cameraId,
                                                        const QString& begin,
                                                        const QString& end) const {
  ArchiveQueryResult result;
  std::optional<QString> id = cameraIdSql(cameraId);
  if (!id) return result;

  // One substitution for all three, so no value is read for a placeholder.
  const QString sql = archiveExTemplate().arg(*id, sqlTimeText(begin), sqlTimeText(end));
  logStream(vr_util::Log::Debug, sql);
  QList<TableRow> rows;
  if (!getDataFromXMLRPC(sql, rows)) {
    logStream(vr_util::Log::Error, "getDataFromXMLRPC failed for ", *id, ", ", begin, ", ", end);
    RequestReport::instance().addError(kReportDatabaseError,
                                       QLatin1String(kArchiveExConnectionError));
    return ArchiveQueryResult();
  }
  logStream(vr_util::Log::Info, "Received records for ", *id, ", ", begin, ", ", end, ": ",
            rows.size());
  result.rows = rows;
  return result;
}

// Only the first matching row is returned; no match gives an empty TableRow, with the warning
// added by rowsOf.
TableRow ExtendedDatabaseWorker::getArchiveRecord(const QString& cameraId,
                                                  const QString& time) const {
  std::optional<QString> id = cameraIdSql(cameraId);
  if (!id) return TableRow();

  QString sql;
  if (is8082()) {
    sql = QLatin1String(kRecord8082);
    sql.replace(QStringLiteral("[time]"), sqlTimeText(time));
  } else {
    sql = QLatin1String(kRecordDefault);
    sql.replace(QStringLiteral("[time]"), sqlOleDateText(isoTextToOleDate(time)));
  }
  sql.replace(QStringLiteral("[camid]"), *id);
  qDebug() << sql;

  const QList<TableRow> rows = rowsOf(sql);
  return rows.isEmpty() ? TableRow() : rows.first();
}

// An invalid QVariant stands for a bad camera id, no row or a failed query; the report tells
// which.
QVariant ExtendedDatabaseWorker::getCameraServerAddress(const QString& cameraId) const {
  std::optional<QString> id = cameraIdSql(cameraId);
  if (!id) return QVariant();

  QString sql = QLatin1String(kServerAddress);
  sql.replace(QStringLiteral("[camid]"), *id);
  qDebug() << sql;

  const QList<TableRow> rows = rowsOf(sql);
  return rows.isEmpty() ? QVariant() : rows.first().value(QStringLiteral("TCP_IP"));
}

QList<TableRow> ExtendedDatabaseWorker::getCameras() const {
  // The vInsp join column depends on the dialect, ID for 8082 and GIndex otherwise; only entries
  // with VInspType 80 are listed.
  const QString sql =
      QStringLiteral(
          "SELECT c.ID, c.GIndex, c.Name, c.Settings, c.GType, v.vInspParams FROM Cameras c JOIN "
          "vInsp AS v ON c.GType=v.") +
      (is8082() ? QStringLiteral("ID") : QStringLiteral("GIndex")) +
      QStringLiteral(" JOIN Comps AS p ON v.ComputerID=p.ID WHERE v.VInspType=80");
  qDebug() << sql;

  const QList<TableRow> rows = rowsOf(sql);
  QList<TableRow> cameras;
  for (const TableRow& row : rows) {
    std::optional<TableRow> camera = cameraRecord(row);
    // Stops at the first row whose look-up left an error and returns the cameras built so far.
    if (!camera) return cameras;
    cameras.append(*camera);
  }
  if (!rows.isEmpty()) {
    // The settings hold the camera's account: only their size is shown.
    qDebug() << "Settings of the first camera:"
             << rows.first().value(QStringLiteral("Settings")).toString().size() << "characters";
  }
  return cameras;
}

// Whatever rows getCamerasFromXMLRPC filled are returned even when it reports failure, with the
// error added.
QList<TableRow> ExtendedDatabaseWorker::getCamerasState() const {
  QList<TableRow> rows;
  if (!getCamerasFromXMLRPC(rows)) {
    RequestReport::instance().addError(kReportDatabaseError,
                                       QLatin1String(kCamerasStateConnectionError));
  }
  return rows;
}

// Answers the earliest StartTime and latest EndTime over the camera's records.
TableRow ExtendedDatabaseWorker::getGlobalArchiveRange(const QString& cameraId) const {
  std::optional<QString> id = cameraIdSql(cameraId);
  if (!id) return TableRow();

  const QString sql = QStringLiteral(
                          "SELECT MIN(StartTime) AS StartTime, MAX(EndTime) AS EndTime FROM "
                          "VideoEvents WHERE GIndex=") +
                      *id;
  logStream(vr_util::Log::Debug, sql);
  RequestReport& report = RequestReport::instance();
  QList<TableRow> rows;
  if (!getDataFromXMLRPC(sql, rows)) {
    report.addError(kReportDatabaseError,
                    QStringLiteral("getGlobalArchiveRange: getDataFromXMLRPC failed. Connection "
                                   "error."));
    return TableRow();
  }
  // An aggregate over no records comes back as empty cells.
  if (!rows.isEmpty() && rows.first().size() >= 2 &&
      !rows.first().value(QStringLiteral("StartTime")).toString().isEmpty() &&
      !rows.first().value(QStringLiteral("EndTime")).toString().isEmpty()) {
    // The aggregate row needs both cells non-empty; otherwise, including an empty answer, the
    // missing records are an error, not a warning.
    return rows.first();
  }
  report.addError(kReportDatabaseError, QStringLiteral("getGlobalArchiveRange: no video records"));
  return TableRow();
}
