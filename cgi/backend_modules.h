// BackendModules: the route handlers' road to their back ends. Each back end
// lives in its own module (backend_interfaces.h), loaded the first time a
// handler of this request calls it and kept until the process ends.
//
// A module that cannot be loaded (missing, damaged, without its entry point
// or built for another interface version) leaves its back end unavailable:
// the reason is recorded as an error of the back end's report kind (2
// "Database error", 5 "Archive task service error", 4 "PTZ error") and
// written to the process log at level 1, and the handler gets a stand-in
// that answers as an unreachable back end would (nothing found, empty
// objects). The route therefore answers the error it gives when its back end
// cannot be reached.
//
// Thread-safety: the request's main thread only.
#pragma once

#include <QString>
#include <memory>

#include "cgi/backend_interfaces.h"
#include "cgi/request_report.h"

class BackendModules {
 public:
  // The database's address and port, as the responder read them.
  BackendModules(const QString& databaseAddress, int databasePort);
  ~BackendModules();
  BackendModules(const BackendModules&) = delete;
  BackendModules& operator=(const BackendModules&) = delete;

  // Each loads its module on the first call.
  DatabaseBackend* database();
  ExportBackend* exports();
  PtzBackend* ptz();

 private:
  QString databaseAddress_;
  int databasePort_;
  std::unique_ptr<DatabaseBackend> database_;
  std::unique_ptr<ExportBackend> exports_;
  std::unique_ptr<PtzBackend> ptz_;
};

// The address of entry in the module file, loaded once per process (lazy
// binding, its symbols kept to itself). The file is looked up as the
// program's run path says: next to the program first. Null when the module
// cannot be loaded or lacks the entry; then the reason is recorded as an
// error of kind and logged.
void* backendModuleEntry(const char* file, const char* entry, ReportKind kind);

// Records that the module file cannot serve: an error of kind with the
// reason, and the same text in the process log at level 1.
void reportUnavailableModule(const char* file, ReportKind kind, const QString& reason);
