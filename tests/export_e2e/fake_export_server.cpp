// clip_export_server with the fake export run (fake_export_run.h): the
// service's command line, HTTP API, tasks and stop, without a media server.
#include "export_server/service_main.h"
#include "tests/export_e2e/fake_export_run.h"

int main(int argc, char** argv) {
  return exporting::run_service(argc, argv, test_support::fakeExportRun);
}
