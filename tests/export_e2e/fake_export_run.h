// A stand-in for the export run, for tests of the service around it
// (clip_export_server_fake is the service with this run). The
// camera id chooses what the run does:
//   "block"      writes a small file, then waits until the task is cancelled
//   "slow"       writes a small file and takes about two seconds, in steps of
//                10 percent, unless cancelled
//   "fail"       throws std::runtime_error("fake export failed")
//   "norecords"  fails the task with "no records" and writes nothing
//   otherwise    writes a small file and ends "done"
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "export_server/workers.h"

namespace test_support {

inline void fakeExportRun(exporting::Workers& workers, const exporting::StatusItem& task) {
  exporting::StatusStore& store = workers.store();
  if (task.camera == "fail") throw std::runtime_error("fake export failed");
  if (task.camera == "norecords") {
    store.set_failed(task.id, "no records");
    return;
  }
  std::filesystem::create_directories(workers.export_settings().dir);
  {
    std::ofstream file(workers.output_path(task), std::ios::binary);
    file << "fake export of " << task.camera << "\n";
  }
  if (task.camera == "block") {
    store.set_progress(task.id, 10);
    while (!task.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  if (task.camera == "slow") {
    for (int progress = 10; progress < 100; progress += 10) {
      if (task.cancel->load()) return;
      store.set_progress(task.id, progress);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  store.set_done(task.id);
}

}  // namespace test_support
