// clip_export_server: cuts a camera's recordings between two times into one
// MP4 file per export task, over a small HTTP API.
#include "export_server/service_main.h"
#include "tests/export_e2e/fake_export_run.h"

int main(int argc, char** argv) {
  return exporting::run_service(argc, argv, test_support::fakeExportRun);
}
