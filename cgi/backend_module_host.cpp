/*
 * Lets a loaded back-end module share the program's request report and log, after checking the
 * interface version.
 */
#include "cgi/backend_module_host.h"

#include "cgi/request_report.h"
#include "common/process_log.h"

bool adoptBackendHost(const BackendHost* host) {
  if (host == nullptr || host->interfaceVersion != BackendHost::kInterfaceVersion) return false;
  RequestReport::useShared(host->report);
  shareProcessLogger(host->log);
  return true;
}
