#include "export_server/workers.h"

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/uuid/string_generator.hpp>
#include <exception>
#include <regex>
#include <utility>

#include "export_server/media_types/partial_file.h"
#include "export_server/service_log.h"

namespace exporting {

namespace {

// How long a remove waits for a started run to stop. A run notices the
// cancel within 50 ms wherever it waits on a peer; the bound keeps the
// remover's answer within a second even where it does not.
constexpr std::chrono::milliseconds kStopWait(500);

// The files of an export: the finished one and the one still being written.
std::array<std::string, 2> files_of(const std::string& path) {
  return {path, media::partial_name(path)};
}

// Deletes the file when there is one. Without `error`, a failure throws the
// file system error; with it, it is logged and kept there.
void delete_file(const std::string& path, const char* function,
                 boost::system::error_code* error = nullptr) {
  boost::system::error_code status;
  if (!boost::filesystem::exists(path, status)) {
    if (!status || status == boost::system::errc::no_such_file_or_directory) return;
    if (error == nullptr) throw boost::filesystem::filesystem_error("exists", path, status);
  }
  service_log(3, function, "I'm going to remove this file: ", path);
  if (error == nullptr) {
    boost::filesystem::remove(path);
  } else if (!boost::filesystem::remove(path, *error) && *error) {
    service_log(1, function, path, ", cannot be removed: ", error->message());
  }
}

// Deletes the export's files; a failure is logged.
void delete_output(const std::string& path, const char* function) {
  boost::system::error_code error;
  for (const std::string& file : files_of(path)) delete_file(file, function, &error);
}

// "<id>.mp4" or "<id>.mp4.part" with the id as id_text writes it: the
// names of the service's own files.
bool is_export_file_name(const std::string& name, boost::uuids::uuid* id) {
  static const std::regex pattern(
      "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\.mp4(\\.part)?");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return false;
  *id = boost::uuids::string_generator()(match[1].str());
  return true;
}

// Fulfils the done signal when the run is left, whichever way: a remover
// that set the cancel flag never waits for ever.
class DoneOnExit {
 public:
  explicit DoneOnExit(const StatusItem& task) : task_(task) {}
  ~DoneOnExit() { fulfil_done(task_); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  const StatusItem& task_;
};

}  // namespace

void fulfil_done(const StatusItem& task) {
  if (!task.done) return;
  try {
    task.done->set_value();
  } catch (const std::future_error&) {
    // already fulfilled
  }
}

Workers::Workers(ExportRun run) : run_(std::move(run)) {}

Workers::~Workers() { pool_.join(); }

void Workers::configure(const ExportSettings& exports, const ApiSettings& api) {
  export_ = exports;
  api_ = api;
}

void Workers::start(unsigned n) {
  service_log(3, "exporting::Workers::start", "start export workers( ", n, " )");
  pool_.start(n);
}

boost::uuids::uuid Workers::create(std::string camera, const boost::posix_time::ptime& from,
                                   const boost::posix_time::ptime& to) {
  const StatusItem task = store_.create(camera, from, to);
  pool_.enqueue([this, task] { export_it(task); });
  return task.id;
}

Status Workers::status(const boost::uuids::uuid& id) { return store_.get(id); }

std::shared_ptr<const StatusList> Workers::list() { return store_.list(); }

std::string Workers::output_path(const Status& task) const {
  return export_.dir + "/" + task.relative_path;
}

void Workers::remove(const boost::uuids::uuid& id) {
  const StatusItem task = store_.get(id);
  if (task.state == kInQueue || task.state == kWorking) {
    task.cancel->exchange(true);
    // Read again after the flag is set: a task still queued now will never
    // be started (StatusStore::start_working), so only a started run is
    // waited for; its done signal fires on every way out.
    if (store_.get(id).state != kInQueue &&
        task.stopped.wait_for(kStopWait) != std::future_status::ready) {
      service_log(2, "exporting::Workers::remove", id_text(id),
                  ", the run has not stopped yet; it deletes its file when it does");
    }
  }
  // An id that the service does not know may still name a file there, one
  // that an earlier run of the service left: it goes as well.
  for (const std::string& file : files_of(export_.dir + "/" + export_file_name(id))) {
    delete_file(file, "exporting::Workers::remove");
  }
  if (task.state != kNil) store_.erase(id);
}

void Workers::remove_leftovers() {
  boost::system::error_code error;
  boost::filesystem::directory_iterator it(export_.dir, error);
  for (; !error && it != boost::filesystem::directory_iterator(); it.increment(error)) {
    boost::uuids::uuid id;
    const std::string name = it->path().filename().string();
    if (is_export_file_name(name, &id) && store_.get(id).state == kNil) {
      boost::system::error_code failed;  // logged
      delete_file(export_.dir + "/" + name, "exporting::Workers::remove_leftovers", &failed);
    }
  }
  // No folder yet: nothing was left.
  if (error && error != boost::system::errc::no_such_file_or_directory) {
    service_log(1, "exporting::Workers::remove_leftovers", export_.dir,
                ", cannot be read: ", error.message());
  }
}

void Workers::close() { store_.close(); }

void Workers::stop() {
  EXPORTING_SCOPE_TRACE(trace, 3, "exporting::Workers::stop", "");
  // From here on a create is refused; one that came before is in the list,
  // even when its run is not queued yet (that run will find its task gone).
  const std::vector<StatusItem> tasks = store_.close();
  // Every run is cancelled first, so that they all stop together.
  for (const StatusItem& task : tasks) task.cancel->exchange(true);
  for (const StatusItem& task : tasks) {
    try {
      remove(task.id);
    } catch (const std::exception& e) {
      service_log(1, "exporting::Workers::stop", id_text(task.id), ", remove failed: ", e.what());
    }
  }
  pool_.join();
}

void Workers::export_it(const StatusItem& task) {
  DoneOnExit done(task);
  const std::string id = id_text(task.id);
  try {
    EXPORTING_SCOPE_TRACE(trace, 3, "exporting::Workers::export_it", "exporting  ", id,
                          " where cam is ", log_value(task.camera), ", from is ", task.from,
                          ", to is ", task.to);
    bool started = false;
    try {
      started = store_.start_working(task.id);
    } catch (const std::exception& e) {
      service_log(1, "exporting::Workers::export_it", id, ", status changing failed because ",
                  e.what());
      started = !task.cancel->load();
    }
    if (!started) {
      service_log(3, "exporting::Workers::export_it", id, ", cancel export it!");
      store_.erase(task.id);
      return;
    }
    run_(*this, task);
  } catch (const std::exception& e) {
    service_log(1, "exporting::Workers::export_it", id, ", ", e.what());
    store_.set_failed(task.id, e.what());
  }
  // A remover that gave up waiting has already deleted what there was.
  if (task.cancel->load()) delete_output(output_path(task), "exporting::Workers::export_it");
}

}  // namespace exporting
