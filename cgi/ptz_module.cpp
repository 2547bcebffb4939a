// The PTZ back-end module: PTZController behind PtzBackend, with JSON-RPC
// over Qt Network and TLS.
#include "cgi/backend_module_host.h"
#include "cgi/backends/ptz_client.h"

namespace {

class PtzModule : public PtzBackend {
 public:
  QJsonObject execute(const QString& action, const QVariantList& arguments) override {
    PTZController controller;
    return controller.execute(action, arguments);
  }
};

}  // namespace

VELMO_BACKEND_ENTRY PtzBackend* velmo_create_ptz_backend(const BackendHost* host) {
  if (!adoptBackendHost(host)) return nullptr;
  return new PtzModule;
}
