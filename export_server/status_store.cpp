#include "export_server/status_store.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace exporting {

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

StatusItem* StatusStore::find(const boost::uuids::uuid& id) {
  const auto found = items_.find(id);
  return found == items_.end() ? nullptr : &found->second;
}

StatusItem StatusStore::create(const std::string& camera, const boost::posix_time::ptime& from,
                               const boost::posix_time::ptime& to) {
  return run([&] {
    // The text the export pool gives once it is stopped: to a client both
    // say that the service takes no more tasks.
    if (closed_) throw std::runtime_error("enqueue on stopped ThreadPool");
    boost::uuids::random_generator generator;
    StatusItem item;
    item.cancel = std::make_shared<std::atomic<bool>>(false);
    item.done = std::make_shared<std::promise<void>>();
    item.stopped = item.done->get_future().share();
    item.state = kInQueue;
    item.id = generator();
    item.camera = camera;
    item.from = from;
    item.to = to;
    item.progress = 0;
    item.relative_path = export_file_name(item.id);
    items_[item.id] = item;
    return item;
  });
}

std::vector<Status> StatusStore::list() {
  return run([this] {
    std::vector<Status> all;
    all.reserve(items_.size());
    for (const auto& entry : items_) all.push_back(entry.second);
    return all;
  });
}

StatusItem StatusStore::get(const boost::uuids::uuid& id) {
  return run([&] {
    const StatusItem* item = find(id);
    return item != nullptr ? *item : StatusItem();
  });
}

void StatusStore::set_working(const boost::uuids::uuid& id) {
  run([&] {
    if (StatusItem* item = find(id)) item->state = kWorking;
  });
}

void StatusStore::set_done(const boost::uuids::uuid& id) {
  run([&] {
    if (StatusItem* item = find(id)) {
      item->state = kDone;
      item->progress = 100;
    }
  });
}

void StatusStore::set_failed(const boost::uuids::uuid& id, const std::string& message) {
  run([&] {
    if (StatusItem* item = find(id)) {
      item->state = kFailed;
      item->message = message;
    }
  });
}

void StatusStore::set_progress(const boost::uuids::uuid& id, int value) {
  run([&] {
    if (StatusItem* item = find(id)) item->progress = value;
  });
}

void StatusStore::erase(const boost::uuids::uuid& id) {
  run([&] { items_.erase(id); });
}

std::vector<StatusItem> StatusStore::close() {
  return run([this] {
    closed_ = true;
    std::vector<StatusItem> all;
    all.reserve(items_.size());
    for (const auto& entry : items_) all.push_back(entry.second);
    return all;
  });
}

bool StatusStore::start_working(const boost::uuids::uuid& id) {
  return run([&] {
    StatusItem* item = find(id);
    if (item == nullptr || (item->cancel && item->cancel->load())) return false;
    item->state = kWorking;
    return true;
  });
}

}  // namespace exporting
