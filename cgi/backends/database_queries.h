// ExtendedDatabaseWorker: every SQL text that WebCgiGate sends to the video
// server's database service, and what the route handlers make of the rows.
//
// The dialect follows the database port alone (sql_dialect.h). Every failure
// ends in request report entries (kind 2 "Database error", kind 3 "XML
// parsing error", kind 7 for a query without rows) and an empty or partial
// result; nothing throws.
//
// Outside input never changes what the SQL does: a camera id enters the text
// only as the decimal digits of the integer it reads as (anything else is
// refused with the error "Camera ID is not an integer", kind 1, and nothing
// is sent), and times only as formatted dates or numbers.
//
// REQUIRES: a QCoreApplication exists; each query blocks on the database
// service without a time-out (xmlrpc_client.h). Runs on the request's thread.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include "cgi/backends/database_worker.h"
#include "cgi/backends/table_text.h"

struct ArchiveQueryResult {
  QList<TableRow> rows;
  bool hasLimit = false;
  int limit = 0;  // meaningful only when hasLimit
  bool truncated = false;
};

class ExtendedDatabaseWorker : public DatabaseWorker {
 public:
  // Records the database's address and port (info, kind 2).
  ExtendedDatabaseWorker(const QString& host, int port);

  // The records of a camera between two ISO times; limit 0 for none. With
  // limit 1001 in the 8082 dialect the records that lie wholly inside,
  // otherwise those that start inside. truncated: rows came back and their
  // count equals the limit.
  ArchiveQueryResult getArchive(const QString& cameraId, const QString& from, const QString& to,
                                int limit) const;
  // The records that overlap the span (they start before its end and end
  // after its begin), in both dialects: a recording that runs across the
  // span's begin is part of it. Limit and truncated as getArchive.
  ArchiveQueryResult getArchiveOverlapping(const QString& cameraId, const QString& from,
                                           const QString& to, int limit) const;
  // The records that overlap the range; one text for both dialects.
  ArchiveQueryResult getArchiveEx(const QString& cameraId, const QString& begin,
                                  const QString& end) const;
  // The first record whose start and end enclose the time; empty when none.
  TableRow getArchiveRecord(const QString& cameraId, const QString& time) const;
  // The TCP_IP text of the computer that serves the camera, or null.
  QVariant getCameraServerAddress(const QString& cameraId) const;
  // One record per camera with the texts "GIndex", "Name", "Request",
  // "Login" and "Password". Stops before the first camera whose settings
  // cannot be queried (or as soon as the report holds any error).
  QList<TableRow> getCameras() const;
  // GIndex, CamNumber and State per camera.
  QList<TableRow> getCamerasState() const;
  // StartTime and EndTime of the camera's first and last record; empty,
  // with an error, when it has none.
  TableRow getGlobalArchiveRange(const QString& cameraId) const;

 private:
  bool is8082() const;
  // The rows of sql; a failed call records the shared connection error, and
  // no rows (also after a failure) the two kind-7 notices.
  QList<TableRow> rowsOf(const QString& sql) const;
  ArchiveQueryResult queryArchive(const QString& cameraId, const QString& from, const QString& to,
                                  int limit, bool overlapping) const;
};
