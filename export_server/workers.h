// exporting::Workers: the export engine. Keeps every task in the status
// store, runs each on the export pool and creates, reports and removes
// tasks for the HTTP API.
//
// Calling order: configure once, start once; then create, status, list and
// remove from any thread at the same time; stop once, after the HTTP server
// has stopped listening (requests already read may still call the others
// while it runs). Workers has no lock of its own: all task state lives in
// the store, and the settings are written before any thread reads them.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <string>
#include <vector>

#include "export_server/settings.h"
#include "export_server/status_store.h"
#include "export_server/thread_pool.h"

namespace exporting {

class Workers;

// The run of one task from the archive request to the finished file. It is
// called on an export thread once the task is "working"; it keeps the
// task's progress and state in the store, stops when the task's cancel flag
// is set and may fulfil the done signal itself (fulfil_done). A standard
// exception that leaves it fails the task with the exception's text.
using ExportRun = std::function<void(Workers& workers, const StatusItem& task)>;

// Fulfils the task's done signal; does nothing when it already is.
void fulfil_done(const StatusItem& task);

class Workers {
 public:
  explicit Workers(ExportRun run);
  // Joins the export pool (queued runs still run; removed ones do nothing).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void configure(const ExportSettings& exports, const ApiSettings& api);
  // Starts the export pool with n threads (one when n is 0).
  void start(unsigned n);

  // A new task in state "in_queue", queued for a run; its id. Once stop has
  // begun: "enqueue on stopped ThreadPool", and no task.
  boost::uuids::uuid create(std::string camera, const boost::posix_time::ptime& from,
                            const boost::posix_time::ptime& to);
  // The task's record; the default record (state "nil") for an unknown id.
  Status status(const boost::uuids::uuid& id);
  // Every task's record (StatusStore::list).
  std::shared_ptr<const StatusList> list();
  // Cancels the task, waits up to half a second for a run that has started
  // to stop (it notices the cancel within 50 ms wherever it waits on a
  // peer), deletes the output file and forgets the task. A run that has not
  // stopped by then deletes its file itself when it does. A queued task is
  // cancelled without a wait: its run will do nothing. Both of the id's
  // files go, the finished one and the partial one, also for an id the
  // service does not know (a file an earlier run of the service left); a
  // second remove waits like the first. A file that cannot be deleted
  // raises the file system error and keeps the task.
  void remove(const boost::uuids::uuid& id);
  // Deletes what an earlier run of the service left in the export folder:
  // every file named like an export ("<id>.mp4" or its partial
  // "<id>.mp4.part") whose task the store does not hold. Other files stay.
  // A file that cannot be deleted is logged. Call before the first create.
  void remove_leftovers();
  // Refuses every later create; stop does as well. The service calls it
  // first when it stops, so that no create answered after that point makes
  // a task.
  void close();
  // Refuses every later create, cancels every task at once, then removes
  // each (a failed deletion is logged and the next task goes on), then
  // joins the export pool. A create that runs beside it either is refused
  // or makes a task that is cancelled and removed with the others.
  void stop();

  // For the export run.
  StatusStore& store() { return store_; }
  const ExportSettings& export_settings() const { return export_; }
  const ApiSettings& api_settings() const { return api_; }
  // export directory + "/" + the task's relative path.
  std::string output_path(const Status& task) const;

 private:
  void export_it(const StatusItem& task);

  StatusStore store_;
  ThreadPool pool_;
  ExportSettings export_;
  ApiSettings api_;
  ExportRun run_;
};

}  // namespace exporting
