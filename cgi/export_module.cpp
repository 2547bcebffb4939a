// The export back-end module: the archive export front behind
// ExportBackend, with the export-service client over the HTTP client
// library.
#include "cgi/backend_module_host.h"
#include "cgi/backends/archive_export.h"

namespace {

class ExportModule : public ExportBackend {
 public:
  QJsonObject createTask(const QString& cameraId, const QString& from,
                         const QString& to) override {
    return ArchiveExport::createTask(cameraId, from, to);
  }
  QJsonObject taskStatus(const QString& taskId, const QString& scheme) override {
    return ArchiveExport::taskStatus(taskId, scheme);
  }
  QJsonObject removeTask(const QString& taskId) override {
    return ArchiveExport::removeTask(taskId);
  }
};

}  // namespace

VELMO_BACKEND_ENTRY ExportBackend* velmo_create_export_backend(const BackendHost* host) {
  if (!adoptBackendHost(host)) return nullptr;
  return new ExportModule;
}
