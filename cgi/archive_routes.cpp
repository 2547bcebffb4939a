// The archive description routes under /api/v1/.
#include <QJsonArray>
#include <QJsonObject>
#include <limits>
#include <map>

#include "cgi/answer_writer.h"
#include "cgi/date_time.h"
#include "cgi/request_report.h"
#include "cgi/web_cgi_gate.h"
#include "common/process_log.h"

namespace {

// Path, one backslash, the date folder of the start, a backslash, the name.
QString archiveFilePath(const TableRow& row, double start) {
  // Example: Path "D:\rec" and FileName "c1.mp4" give "D:\rec\<start as yyyy_MM_dd>\c1.mp4"; a
  // Path already ending in a backslash gets no second one.
  QString path = row.value("Path").toString();
  if (!path.endsWith('\\')) path += '\\';
  return path + oleDateToDateTime(start).toString("yyyy_MM_dd") + '\\' +
         row.value("FileName").toString();
}

QJsonObject rangeObject(double start, double end, const QString& file) {
  return QJsonObject{{"begin", oleDateToIsoText(start)},
                     {"end", oleDateToIsoText(end)},
                     {"file", file}};
}

// A null address becomes JSON null rather than an empty string.
QJsonValue addressValue(const QVariant& address) {
  return address.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(address.toString());
}

}  // namespace

double oleDateCell(const TableRow& row, const char* column) {
  bool ok = false;
  // Cells are read as text and parsed, so a missing or unparsable cell yields 0.0.
  const double value = row.value(column).toString().toDouble(&ok);
  return ok ? value : 0.0;
}

QVariant WebCgiGate::cameraServerAddress(const QString& cameraId) {
  const QVariant address = backends_->database()->getCameraServerAddress(cameraId);
  // A null address means the database knows no such camera; callers return -1 on null.
  if (address.isNull()) RequestReport::instance().addError(kReportRequestError, "Invalid camera ID");
  return address;
}

// Returns -1 once an error is in the report, without writing an answer here, and 0 after writing
// the description.
int WebCgiGate::apiV1GetArchive(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process apiV1GetArchive request");
  const QMap<QString, QString> p = query->parameters();
  RequestReport& report = RequestReport::instance();
  const QVariant address = cameraServerAddress(p.value("id"));
  if (address.isNull()) return -1;
  // Overlapping, not only those that start inside: an export that begins
  // inside a recording starts with that recording, and its playlist skips
  // into it.
  const ArchiveQueryResult result = backends_->database()->getArchiveOverlapping(
      p.value("id"), p.value("begin"), p.value("end"), 1001);
  logStream(vr_util::Log::Debug, "done getArchive from db");
  // The database back end records its failures in the report, so the report, not the result, tells
  // whether the query worked.
  if (report.hasError()) return -1;

  QJsonObject description{{"ip", address.toString()}, {"port", settings_.mediaServerPort()}};
  // Both bounds start at the extremes so the first row sets them. They are written only when at
  // least one range exists, since otherwise earliest would still be the largest double.
  double earliest = std::numeric_limits<double>::max();
  double latest = 0;
  // One range per distinct start; the row the query returned first wins.
  std::map<double, QJsonObject> ranges;
  for (const TableRow& row : result.rows) {
    const double start = oleDateCell(row, "StartTime");
    const double end = oleDateCell(row, "EndTime");
    earliest = std::min(earliest, start);
    latest = std::max(latest, end);
    // emplace keeps the first row for each start, yet every row, duplicates included, widens
    // earliest and latest.
    ranges.emplace(start, rangeObject(start, end, archiveFilePath(row, start)));
  }
  QJsonArray list;
  // The map yields the ranges in ascending start order.
  for (const auto& entry : ranges) list.append(entry.second);
  description["ranges"] = list;
  description["truncated"] = result.truncated;
  // limit is written only when the result carries one.
  if (result.hasLimit) description["limit"] = result.limit;
  if (!ranges.empty()) {
    description["from"] = oleDateToIsoText(earliest);
    description["to"] = oleDateToIsoText(latest);
  }
  writeObjectResult(description);
  return 0;
}

int WebCgiGate::apiV1GetArchiveEx(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process apiV1GetArchiveEx request");
  const QMap<QString, QString> p = query->parameters();
  RequestReport& report = RequestReport::instance();
  const QVariant address = cameraServerAddress(p.value("id"));
  if (address.isNull()) return -1;
  const ArchiveQueryResult result =
      backends_->database()->getArchiveEx(p.value("id"), p.value("begin"), p.value("end"));
  logStream(vr_util::Log::Debug, "done getArchiveEx from db");
  if (report.hasError()) return -1;

  QJsonArray list;
  // Unlike apiV1GetArchive, rows stay in query order, equal starts are not merged, and no overall
  // bounds are written.
  for (const TableRow& row : result.rows) {
    const double start = oleDateCell(row, "StartTime");
    list.append(rangeObject(start, oleDateCell(row, "EndTime"), archiveFilePath(row, start)));
  }
  writeObjectResult(QJsonObject{
      {"ip", address.toString()}, {"port", settings_.mediaServerPort()}, {"ranges", list}});
  return 0;
}

int WebCgiGate::apiV1ArchiveRecord(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process apiV1ArchiveRecord request");
  const QMap<QString, QString> p = query->parameters();
  const TableRow row = backends_->database()->getArchiveRecord(p.value("id"), p.value("time"));
  if (RequestReport::instance().hasError()) return -1;
  // Fetched directly rather than through cameraServerAddress, so an unknown camera records no
  // error here and its ip is answered as null.
  const QVariant address = backends_->database()->getCameraServerAddress(p.value("id"));
  writeObjectResult(QJsonObject{
      {"ip", addressValue(address)},
      {"port", settings_.mediaServerPort()},
      {"begin", oleDateToIsoText(oleDateCell(row, "StartTime"))},
      {"end", oleDateToIsoText(oleDateCell(row, "EndTime"))},
      {"file", row.value("Path").toString() + row.value("FileName").toString()}});
  return 0;
}

int WebCgiGate::apiV1GetArchiveRange(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process apiV1GetArchiveRange request");
  const TableRow row = backends_->database()->getGlobalArchiveRange(query->parameters().value("id"));
  if (RequestReport::instance().hasError()) return -1;
  writeObjectResult(QJsonObject{{"begin", oleDateToIsoText(oleDateCell(row, "StartTime"))},
                                {"end", oleDateToIsoText(oleDateCell(row, "EndTime"))}});
  return 0;
}

int WebCgiGate::apiV1GetCameras(QueryParametrs*) {
  logStream(vr_util::Log::Debug, "Process apiV1GetCameras request");
  const QList<TableRow> cameras = backends_->database()->getCameras();
  if (RequestReport::instance().hasError()) return -1;
  QJsonArray list;
  for (const TableRow& camera : cameras) {
    // A GIndex that is not a number becomes id 0.
    list.append(QJsonObject{{"id", camera.value("GIndex").toInt()},
                            {"name", camera.value("Name").toString()},
                            {"request", camera.value("Request").toString()},
                            {"login", camera.value("Login").toString()},
                            {"password", camera.value("Password").toString()}});
  }
  writeArrayResult(list);
  return 0;
}
