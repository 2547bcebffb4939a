// The export status store: one entry per export task of the running
// service, kept in memory only.
//
// Every operation runs on the store's own one-thread pool, alone and in the
// order it was asked, while the caller waits; so operations are atomic and
// ordered across the HTTP connection threads, the export threads and the
// stop thread. No operation may be called from the store's own thread.
// After the store's pool has stopped every operation raises
// "enqueue on stopped ThreadPool".
//
// A record, once stored, is never changed: a change stores a changed copy.
// So a list is a list of shared records, made once after each change and
// shared by every list until the next one; what the callers do with it
// (the list answer's text) costs the store's thread nothing, and a list
// costs it a copy of pointers at most.
//
// The JSON form of a status record is described in docs/export_service.md.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/uuid/uuid.hpp>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "export_server/thread_pool.h"

namespace exporting {

enum ExportTaskState : int {
  kNil = 0,      // no such task (the default record)
  kInQueue = 1,  // waiting for an export thread
  kWorking = 2,  // an export thread runs it
  kDone = 3,     // the file is complete
  kFailed = 4,   // ended with an error; message says why
};

// "nil", "in_queue", "working", "done", "failed"; "nil" for other numbers.
const char* state_name(int state);

// The record answered to clients.
struct Status {
  std::string camera;
  boost::posix_time::ptime from;  // local time; not-a-date-time by default
  boost::posix_time::ptime to;
  boost::uuids::uuid id = boost::uuids::uuid();  // all zero bytes
  int progress = 0;
  int state = kNil;
  std::string relative_path;  // export_file_name(id)
  std::string message;        // failure text
};

// A stored entry. Every copy shares the cancel flag and the done signal:
// a remover sets the flag, the export run fulfils the signal when it has
// stopped; `stopped` is the signal's one future, which any number of
// removers may wait on. The default entry has none of them.
struct StatusItem : Status {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::promise<void>> done;
  std::shared_future<void> stopped;
};

// "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when the time has a fraction;
// "not-a-date-time" for that special value.
std::string iso_time_text(const boost::posix_time::ptime& time);
// The 36-character lower-case text of an id.
std::string id_text(const boost::uuids::uuid& id);
// The name of a task's output file: id_text(id) + ".mp4".
std::string export_file_name(const boost::uuids::uuid& id);

// Every record at one moment, ordered by id. The records never change.
using StatusList = std::vector<std::shared_ptr<const Status>>;

// The JSON record: keys "camera", "from", "id", "message", "progress",
// "relative_path", "state" (the state's name), "to".
void to_json(nlohmann::json& json, const Status& status);

class StatusStore {
 public:
  // Starts the store's thread.
  StatusStore();
  // Runs what is queued, then stops the thread.
  ~StatusStore();
  StatusStore(const StatusStore&) = delete;
  StatusStore& operator=(const StatusStore&) = delete;

  // A new entry under a fresh random (version 4) id: state "in_queue",
  // progress 0, a new cancel flag (false) and done signal. After close:
  // "enqueue on stopped ThreadPool", and no entry.
  StatusItem create(const std::string& camera, const boost::posix_time::ptime& from,
                    const boost::posix_time::ptime& to);
  // Every entry without its shared objects, ordered by id bytes.
  std::shared_ptr<const StatusList> list();
  // A copy of the entry (sharing its flag and signal), or the default entry.
  StatusItem get(const boost::uuids::uuid& id);

  // The setters and erase do nothing for an id the store does not hold, and
  // do not look at the current state.
  void set_working(const boost::uuids::uuid& id);
  void set_done(const boost::uuids::uuid& id);  // and progress 100
  void set_failed(const boost::uuids::uuid& id, const std::string& message);
  void set_progress(const boost::uuids::uuid& id, int value);
  void erase(const boost::uuids::uuid& id);

  // Refuses every later create and returns every entry (sharing their
  // flags and signals): each task is either in this list or never made.
  // The other operations go on as before.
  std::vector<StatusItem> close();

  // Sets the entry "working" unless its cancel flag is set or it is gone;
  // true when it did. A remover that sets the flag and then reads the state
  // thus either sees "working" (and waits for the run) or knows that the
  // run will never start.
  bool start_working(const boost::uuids::uuid& id);

 private:
  // A stored entry: its record and the objects its copies share.
  struct Entry {
    std::shared_ptr<const Status> record;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::promise<void>> done;
    std::shared_future<void> stopped;
  };

  template <class F>
  auto run(F&& operation) {
    return pool_.enqueue(std::forward<F>(operation)).get();
  }
  // On the store's thread: the entry's record becomes a copy that `edit`
  // has changed.
  template <class Edit>
  void replace(Entry& entry, Edit&& edit);
  // replace on the store's thread; nothing for an id the store does not hold.
  template <class Edit>
  void change(const boost::uuids::uuid& id, Edit&& edit);
  static StatusItem item_of(const Entry& entry);

  std::map<boost::uuids::uuid, Entry> items_;
  // The list of the records as they are; null once a change came after it.
  std::shared_ptr<const StatusList> listed_;
  bool closed_ = false;
  ThreadPool pool_{1};  // after the map: stopped before the map goes
};

}  // namespace exporting
