// The back-end clients as the route handlers see them, and the entry points
// of the back-end modules that implement them.
//
// WebCgiGate serves one request per process, so whatever the program maps at
// start-up every route pays. The clients of the video server's database
// (XML-RPC over Qt Network, XQuery), of the export service (the HTTP client
// library with its TLS) and of the PTZ service (JSON-RPC over TLS) therefore
// live in shared modules that a route loads when it first calls its back end
// (backend_modules.h). A module works on the program's own request report
// and process-wide log, which the program hands over in BackendHost.
//
// Each module exports one C function, named below, that builds its
// interface object (owned by the caller) or answers null when the host was
// built against another interface version.
//
// Thread-safety: the request's main thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "cgi/backends/database_queries.h"
#include "cgi/backends/table_text.h"

class RequestReport;
namespace vr_util {
class Log;
}

// What every module receives from the program that loads it.
struct BackendHost {
  // Changes whenever an interface below or this record changes.
  static constexpr int kInterfaceVersion = 2;

  int interfaceVersion = kInterfaceVersion;
  RequestReport* report = nullptr;  // the program's request report
  vr_util::Log* log = nullptr;      // the program's process-wide log, or null
};

// The database queries of ExtendedDatabaseWorker (database_queries.h).
class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual ArchiveQueryResult getArchive(const QString& cameraId, const QString& from,
                                        const QString& to, int limit) const = 0;
  virtual ArchiveQueryResult getArchiveOverlapping(const QString& cameraId, const QString& from,
                                                   const QString& to, int limit) const = 0;
  virtual ArchiveQueryResult getArchiveEx(const QString& cameraId, const QString& begin,
                                          const QString& end) const = 0;
  virtual TableRow getArchiveRecord(const QString& cameraId, const QString& time) const = 0;
  virtual QVariant getCameraServerAddress(const QString& cameraId) const = 0;
  virtual QList<TableRow> getCameras() const = 0;
  virtual QList<TableRow> getCamerasState() const = 0;
  virtual TableRow getGlobalArchiveRange(const QString& cameraId) const = 0;
};

// The three export-task operations of ArchiveExport (archive_export.h).
class ExportBackend {
 public:
  virtual ~ExportBackend() = default;
  virtual QJsonObject createTask(const QString& cameraId, const QString& from,
                                 const QString& to) = 0;
  virtual QJsonObject taskStatus(const QString& taskId, const QString& scheme) = 0;
  virtual QJsonObject removeTask(const QString& taskId) = 0;
};

// One "/execute" action of PTZController (ptz_client.h), with a controller
// made from the settings for the call.
class PtzBackend {
 public:
  virtual ~PtzBackend() = default;
  virtual QJsonObject execute(const QString& action, const QVariantList& arguments) = 0;
};

// The modules: file name (found next to the program, else in the build's
// library folder) and entry point.
inline constexpr char kDatabaseModuleFile[] = "libwebcgigate_database.so";
inline constexpr char kDatabaseModuleEntry[] = "velmo_create_database_backend";
using CreateDatabaseBackend = DatabaseBackend* (*)(const BackendHost* host,
                                                   const QString& address, int port);

inline constexpr char kExportModuleFile[] = "libwebcgigate_export.so";
inline constexpr char kExportModuleEntry[] = "velmo_create_export_backend";
using CreateExportBackend = ExportBackend* (*)(const BackendHost* host);

inline constexpr char kPtzModuleFile[] = "libwebcgigate_ptz.so";
inline constexpr char kPtzModuleEntry[] = "velmo_create_ptz_backend";
using CreatePtzBackend = PtzBackend* (*)(const BackendHost* host);
