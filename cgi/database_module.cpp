// The database back-end module: ExtendedDatabaseWorker behind
// DatabaseBackend, with the XML-RPC client, Qt Network and XQuery.
#include "cgi/backend_module_host.h"
#include "cgi/backends/database_queries.h"

namespace {

// Adapts ExtendedDatabaseWorker to the DatabaseBackend interface. Each override passes its
// arguments unchanged to the worker method of the same name and returns the worker's result as is,
// so any handling of empty or bad arguments belongs to the worker.
class DatabaseModule : public DatabaseBackend {
 public:
  // The worker is built from the address and port given to the entry function; they are not
  // checked here.
  DatabaseModule(const QString& address, int port) : worker_(address, port) {}

  ArchiveQueryResult getArchive(const QString& cameraId, const QString& from, const QString& to,
                                int limit) const override {
    return worker_.getArchive(cameraId, from, to, limit);
  }
  ArchiveQueryResult getArchiveOverlapping(const QString& cameraId, const QString& from,
                                           const QString& to, int limit) const override {
    return worker_.getArchiveOverlapping(cameraId, from, to, limit);
  }
  ArchiveQueryResult getArchiveEx(const QString& cameraId, const QString& begin,
                                  const QString& end) const override {
    return worker_.getArchiveEx(cameraId, begin, end);
  }
  TableRow getArchiveRecord(const QString& cameraId, const QString& time) const override {
    return worker_.getArchiveRecord(cameraId, time);
  }
  QVariant getCameraServerAddress(const QString& cameraId) const override {
    return worker_.getCameraServerAddress(cameraId);
  }
  QList<TableRow> getCameras() const override { return worker_.getCameras(); }
  QList<TableRow> getCamerasState() const override { return worker_.getCamerasState(); }
  TableRow getGlobalArchiveRange(const QString& cameraId) const override {
    return worker_.getGlobalArchiveRange(cameraId);
  }

 private:
  ExtendedDatabaseWorker worker_;
};

}  // namespace

VELMO_BACKEND_ENTRY DatabaseBackend* velmo_create_database_backend(const BackendHost* host,
                                                                   const QString& address,
                                                                   int port) {
  // The host must be adopted before any module object exists; if adoptBackendHost refuses it, no
  // backend is created and the caller receives nullptr.
  if (!adoptBackendHost(host)) return nullptr;
  // Created on the heap and handed to the caller only through the DatabaseBackend interface.
  return new DatabaseModule(address, port);
}
