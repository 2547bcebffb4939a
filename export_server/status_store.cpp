/*
 * Keeps the status of each export task in a map keyed by id; every operation is a lambda handed to
 * run(), which queues it on the one-thread pool and waits for its result, so the map, the cached
 * list and the closed flag are touched by that thread alone. Changes go through replace, which
 * stores an edited copy of the record and drops the cached list; list rebuilds it lazily from the
 * current record pointers. close sets the flag in the same step as it snapshots the entries, which
 * is what lets a stopping service account for each task.
 */
#include "export_server/status_store.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace exporting {

// Any number outside the four known states, negative ones included, reads as "nil", the same as a
// missing task.
const char* state_name(int state) {
  switch (state) {
    case kInQueue:
      return "in_queue";
    case kWorking:
      return "working";
    case kDone:
      return "done";
    case kFailed:
      return "failed";
    default:
      return "nil";
  }
}

std::string iso_time_text(const boost::posix_time::ptime& time) {
  return boost::posix_time::to_iso_extended_string(time);
}

std::string id_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

std::string export_file_name(const boost::uuids::uuid& id) { return id_text(id) + ".mp4"; }

// Found by argument lookup when a Status is converted to nlohmann::json; the times use the ISO
// extended text, so a time with a fraction gets six digits.
void to_json(nlohmann::json& json, const Status& status) {
  json = nlohmann::json{{"camera", status.camera},
                        {"from", iso_time_text(status.from)},
                        {"id", id_text(status.id)},
                        {"message", status.message},
                        {"progress", status.progress},
                        {"relative_path", status.relative_path},
                        {"state", state_name(status.state)},
                        {"to", iso_time_text(status.to)}};
}

StatusStore::StatusStore() = default;
StatusStore::~StatusStore() = default;

template <class Edit>
void StatusStore::replace(Entry& entry, Edit&& edit) {
  // The old record is not touched: lists taken earlier keep pointing at it, and listed_ is dropped
  // so the next list picks up the copy.
  auto changed = std::make_shared<Status>(*entry.record);
  edit(*changed);
  entry.record = std::move(changed);
  listed_.reset();
}

template <class Edit>
void StatusStore::change(const boost::uuids::uuid& id, Edit&& edit) {
  // Capturing by reference is sound because run waits for the lambda to finish before returning.
  run([&] {
    const auto found = items_.find(id);
    if (found != items_.end()) replace(found->second, edit);
  });
}

StatusItem StatusStore::item_of(const Entry& entry) {
  StatusItem item;
  // Assigns into the Status base only, then shares, not copies, the flag, promise and future, so
  // every item of one entry sees the same cancel flag.
  static_cast<Status&>(item) = *entry.record;
  item.cancel = entry.cancel;
  item.done = entry.done;
  item.stopped = entry.stopped;
  return item;
}

StatusItem StatusStore::create(const std::string& camera, const boost::posix_time::ptime& from,
                               const boost::posix_time::ptime& to) {
  return run([&] {
    // The text the export pool gives once it is stopped: to a client both
    // say that the service takes no more tasks.
    if (closed_) throw std::runtime_error("enqueue on stopped ThreadPool");
    boost::uuids::random_generator generator;
    auto record = std::make_shared<Status>();
    record->state = kInQueue;
    record->id = generator();
    record->camera = camera;
    record->from = from;
    record->to = to;
    record->progress = 0;
    // The output name depends only on the id, for example "<36-character id>.mp4", 40 characters.
    record->relative_path = export_file_name(record->id);
    Entry entry;
    entry.record = record;
    entry.cancel = std::make_shared<std::atomic<bool>>(false);
    entry.done = std::make_shared<std::promise<void>>();
    // One shared future over the promise, so any number of removers can wait for the same run to
    // stop.
    entry.stopped = entry.done->get_future().share();
    items_[record->id] = entry;
    listed_.reset();
    return item_of(entry);
  });
}

std::shared_ptr<const StatusList> StatusStore::list() {
  return run([this] {
    // Rebuilt only after a change; until then every caller gets the same pointer, costing the
    // store's thread nothing.
    if (!listed_) {
      auto all = std::make_shared<StatusList>();
      all->reserve(items_.size());
      // The map is ordered by uuid, so the list is ordered by id bytes.
      for (const auto& entry : items_) all->push_back(entry.second.record);
      listed_ = std::move(all);
    }
    return listed_;
  });
}

StatusItem StatusStore::get(const boost::uuids::uuid& id) {
  return run([&] {
    const auto found = items_.find(id);
    // An unknown id gives a default item: state kNil and null cancel and done pointers, which
    // callers must check before use.
    return found != items_.end() ? item_of(found->second) : StatusItem();
  });
}

void StatusStore::set_working(const boost::uuids::uuid& id) {
  change(id, [](Status& record) { record.state = kWorking; });
}

void StatusStore::set_done(const boost::uuids::uuid& id) {
  change(id, [](Status& record) {
    record.state = kDone;
    record.progress = 100;
  });
}

void StatusStore::set_failed(const boost::uuids::uuid& id, const std::string& message) {
  change(id, [&](Status& record) {
    record.state = kFailed;
    record.message = message;
  });
}

void StatusStore::set_progress(const boost::uuids::uuid& id, int value) {
  change(id, [&](Status& record) { record.progress = value; });
}

void StatusStore::erase(const boost::uuids::uuid& id) {
  run([&] {
    // The cached list is dropped only when something was erased, so erasing an unknown id keeps
    // the shared list.
    if (items_.erase(id) > 0) listed_.reset();
  });
}

std::vector<StatusItem> StatusStore::close() {
  return run([this] {
    // Set in the same store operation as the snapshot, so each create ordered before it is in the
    // list and each one after it is refused.
    closed_ = true;
    std::vector<StatusItem> all;
    all.reserve(items_.size());
    for (const auto& entry : items_) all.push_back(item_of(entry.second));
    return all;
  });
}

bool StatusStore::start_working(const boost::uuids::uuid& id) {
  return run([&] {
    const auto found = items_.find(id);
    // The flag check and the state change happen in one store operation, so no remover's operation
    // can come between them.
    if (found == items_.end() || found->second.cancel->load()) return false;
    replace(found->second, [](Status& record) { record.state = kWorking; });
    return true;
  });
}

}  // namespace exporting
