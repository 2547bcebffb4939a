#include "cgi/backend_modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <QCoreApplication>
#include <QStringList>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace {

// Stand-ins for back ends whose module could not be loaded: they answer as
// the clients do when their server cannot be reached, without recording
// anything more (the load failure is already recorded).
class UnavailableDatabase : public DatabaseBackend {
 public:
  ArchiveQueryResult getArchive(const QString&, const QString&, const QString&,
                                int) const override {
    return ArchiveQueryResult();
  }
  ArchiveQueryResult getArchiveOverlapping(const QString&, const QString&, const QString&,
                                           int) const override {
    return ArchiveQueryResult();
  }
  ArchiveQueryResult getArchiveEx(const QString&, const QString&, const QString&) const override {
    return ArchiveQueryResult();
  }
  TableRow getArchiveRecord(const QString&, const QString&) const override { return TableRow(); }
  QVariant getCameraServerAddress(const QString&) const override { return QVariant(); }
  QList<TableRow> getCameras() const override { return {}; }
  QList<TableRow> getCamerasState() const override { return {}; }
  TableRow getGlobalArchiveRange(const QString&) const override { return TableRow(); }
};

class UnavailableExport : public ExportBackend {
 public:
  QJsonObject createTask(const QString&, const QString&, const QString&) override { return {}; }
  QJsonObject taskStatus(const QString&, const QString&) override { return {}; }
  QJsonObject removeTask(const QString&) override { return {}; }
};

class UnavailablePtz : public PtzBackend {
 public:
  QJsonObject execute(const QString&, const QVariantList&) override { return {}; }
};

// The program uses no Qt plug-in. Without this, the first network access of
// a back end would scan and load the network bearer plug-ins, and with them
// D-Bus, for every request. Only the back ends over Qt Network pay for it:
// finding Qt's default plug-in folders is not free either.
void forgoQtPlugins() {
  static const bool done = (QCoreApplication::setLibraryPaths(QStringList()), true);
  (void)done;
}

// Loads the module and builds its object; the stand-in when either fails.
template <class Interface, class Standin, class Create, class... Arguments>
std::unique_ptr<Interface> loadBackend(const char* file, const char* entry, ReportKind kind,
                                       const Arguments&... arguments) {
  auto create = reinterpret_cast<Create>(backendModuleEntry(file, entry, kind));
  if (create != nullptr) {
    BackendHost host;
    host.report = &RequestReport::instance();
    host.log = processLogger();
    if (Interface* made = create(&host, arguments...)) return std::unique_ptr<Interface>(made);
    reportUnavailableModule(file, kind,
                            QStringLiteral("it was built for another interface version"));
  }
  return std::make_unique<Standin>();
}

}  // namespace

void reportUnavailableModule(const char* file, ReportKind kind, const QString& reason) {
  const QString text = QStringLiteral("Back-end module ") + QString::fromUtf8(file) +
                       QStringLiteral(" cannot be used: ") + reason;
  RequestReport::instance().addError(kind, text);
  logStream(vr_util::Log::Error, text);
}

namespace {

// The module's path: next to the program first, then in the build's library
// folder; the bare name when neither holds it (dlopen then says why). The
// search is done here rather than through the program's run path, which
// dlopen does not consult when a sanitizer runtime intercepts the call.
std::string modulePath(const char* file) {
  std::string folders[2];
  const std::string program = platform::wideToUtf8(platform::currentImagePath());
  if (!program.empty()) folders[0] = program.substr(0, program.rfind('/'));
#ifdef VELMO_MODULE_BUILD_DIR
  folders[1] = VELMO_MODULE_BUILD_DIR;
#endif
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + file;
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return file;
}

}  // namespace

void* backendModuleEntry(const char* file, const char* entry, ReportKind kind) {
  void* module = dlopen(modulePath(file).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    reportUnavailableModule(file, kind, QString::fromUtf8(reason != nullptr ? reason : "unknown"));
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module, entry);
  if (address == nullptr) {
    reportUnavailableModule(file, kind,
                            QStringLiteral("it has no entry point ") + QString::fromUtf8(entry));
  }
  // Never closed: the objects it made live until the process ends.
  return address;
}

BackendModules::BackendModules(const QString& databaseAddress, int databasePort)
    : databaseAddress_(databaseAddress), databasePort_(databasePort) {}

BackendModules::~BackendModules() = default;

DatabaseBackend* BackendModules::database() {
  if (!database_) {
    forgoQtPlugins();
    database_ = loadBackend<DatabaseBackend, UnavailableDatabase, CreateDatabaseBackend>(
        kDatabaseModuleFile, kDatabaseModuleEntry, kReportDatabaseError, databaseAddress_,
        databasePort_);
  }
  return database_.get();
}

ExportBackend* BackendModules::exports() {
  if (!exports_) {
    exports_ = loadBackend<ExportBackend, UnavailableExport, CreateExportBackend>(
        kExportModuleFile, kExportModuleEntry, kReportArchiveTaskError);
  }
  return exports_.get();
}

PtzBackend* BackendModules::ptz() {
  if (!ptz_) {
    forgoQtPlugins();
    ptz_ = loadBackend<PtzBackend, UnavailablePtz, CreatePtzBackend>(
        kPtzModuleFile, kPtzModuleEntry, kReportPtzError);
  }
  return ptz_.get();
}
