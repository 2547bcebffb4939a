/*
 * Exercises StatusStore through its public operations on a fresh store per test: entry creation,
 * default reads for unknown ids, each setter, the JSON form, list order and sharing, state names,
 * start_working against a cancel flag, and close. Each call waits for the store's thread, so every
 * assertion sees the effects of all calls made before it.
 */
#include "export_server/status_store.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <nlohmann/json.hpp>

namespace exporting {
namespace {

using boost::posix_time::time_from_string;

const auto kFrom = time_from_string("2024-05-01 10:00:00");
// The quarter second checks that a fraction is printed, as ".250000" in the JSON test.
const auto kTo = time_from_string("2024-05-01 10:05:00.250");

TEST(StatusStore, CreateGivesAQueuedEntryWithItsOwnFileName) {
  StatusStore store;
  const StatusItem first = store.create("cam1", kFrom, kTo);
  const StatusItem second = store.create("cam1", kFrom, kTo);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(first.state, kInQueue);
  EXPECT_EQ(first.progress, 0);
  EXPECT_EQ(first.message, "");
  EXPECT_EQ(first.relative_path, id_text(first.id) + ".mp4");
  // 36 characters of id text plus ".mp4".
  EXPECT_EQ(first.relative_path.size(), 40u);
  ASSERT_TRUE(first.cancel && first.done);
  EXPECT_FALSE(*first.cancel);
  // Copies share the flag with the stored entry.
  first.cancel->store(true);
  EXPECT_TRUE(*store.get(first.id).cancel);
}

TEST(StatusStore, UnknownIdReadsAsTheDefaultRecord) {
  StatusStore store;
  const StatusItem item = store.get(boost::uuids::nil_uuid());
  EXPECT_EQ(item.state, kNil);
  EXPECT_FALSE(item.cancel);
  // The default record gives the nil uuid text and "not-a-date-time" for both times.
  EXPECT_EQ(nlohmann::json(static_cast<const Status&>(item)).dump(),
            R"({"camera":"","from":"not-a-date-time","id":"00000000-0000-0000-0000-000000000000",)"
            R"("message":"","progress":0,"relative_path":"","state":"nil","to":"not-a-date-time"})");
  // Setters of an unknown id change nothing.
  store.set_done(boost::uuids::nil_uuid());
  // set_done on an unknown id must not create an entry.
  EXPECT_TRUE(store.list()->empty());
}

TEST(StatusStore, SettersChangeOnlyTheirFields) {
  StatusStore store;
  const auto id = store.create("cam1", kFrom, kTo).id;
  store.set_working(id);
  store.set_progress(id, 37);
  EXPECT_EQ(store.get(id).state, kWorking);
  // set_failed changes only state and message; progress keeps 37.
  store.set_failed(id, "no records");
  EXPECT_EQ(store.get(id).progress, 37);
  EXPECT_EQ(store.get(id).message, "no records");
  store.set_done(id);
  EXPECT_EQ(store.get(id).state, kDone);
  EXPECT_EQ(store.get(id).progress, 100);
  // set_progress does not clamp, so 250 is stored as given, even after done.
  store.set_progress(id, 250);
  EXPECT_EQ(store.get(id).progress, 250);
  store.erase(id);
  EXPECT_EQ(store.get(id).state, kNil);
}

TEST(StatusStore, JsonRecordOfAnEntry) {
  StatusStore store;
  // Non-ASCII camera text must come back unchanged in the dump.
  const StatusItem item = store.create("Двор 2", kFrom, kTo);
  const nlohmann::json json = static_cast<const Status&>(item);
  EXPECT_EQ(json.dump(), R"({"camera":"Двор 2","from":"2024-05-01T10:00:00","id":")" +
                             id_text(item.id) + R"(","message":"","progress":0,"relative_path":")" +
                             item.relative_path +
                             R"(","state":"in_queue","to":"2024-05-01T10:05:00.250000"})");
}

TEST(StatusStore, ListIsOrderedById) {
  StatusStore store;
  for (int i = 0; i < 3; ++i) store.create("cam" + std::to_string(i), kFrom, kTo);
  const StatusList all = *store.list();
  ASSERT_EQ(all.size(), 3u);
  // Comparing uuids, not cameras: the ids are random, so the order is that of the map.
  EXPECT_LT(all[0]->id, all[1]->id);
  EXPECT_LT(all[1]->id, all[2]->id);
}

// A list is shared until the next change, and a change never reaches a list
// taken before it.
TEST(StatusStore, AListIsSharedAndStaysAsItWas) {
  StatusStore store;
  const auto id = store.create("cam1", kFrom, kTo).id;
  const auto before = store.list();
  // Same pointer: no change came between the two lists.
  EXPECT_EQ(store.list(), before);
  store.set_progress(id, 40);
  const auto after = store.list();
  EXPECT_NE(after, before);
  // The earlier list still holds the record as it was before set_progress.
  EXPECT_EQ(before->at(0)->progress, 0);
  EXPECT_EQ(after->at(0)->progress, 40);
  store.set_progress(boost::uuids::nil_uuid(), 50);  // no such task: no change
  EXPECT_EQ(store.list(), after);
  store.erase(id);
  EXPECT_TRUE(store.list()->empty());
  // After erase the old list still holds the erased record.
  EXPECT_EQ(after->at(0)->id, id);
}

TEST(StatusStore, StateNames) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "nil"}, {1, "in_queue"}, {2, "working"}, {3, "done"}, {4, "failed"}, {5, "nil"}, {-1, "nil"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(state_name(state), name) << state;
}

TEST(StatusStore, StartWorkingRefusesACancelledOrMissingTask) {
  StatusStore store;
  const StatusItem running = store.create("cam1", kFrom, kTo);
  EXPECT_TRUE(store.start_working(running.id));
  EXPECT_EQ(store.get(running.id).state, kWorking);

  const StatusItem cancelled = store.create("cam1", kFrom, kTo);
  cancelled.cancel->store(true);
  EXPECT_FALSE(store.start_working(cancelled.id));
  // A refused start leaves the state untouched, still in_queue.
  EXPECT_EQ(store.get(cancelled.id).state, kInQueue);
  EXPECT_FALSE(store.start_working(boost::uuids::nil_uuid()));
}

TEST(StatusStore, CloseListsEveryEntryAndRefusesLaterCreates) {
  StatusStore store;
  const StatusItem first = store.create("cam1", kFrom, kTo);
  const StatusItem second = store.create("cam2", kFrom, kTo);
  const std::vector<StatusItem> closed = store.close();
  ASSERT_EQ(closed.size(), 2u);
  for (const StatusItem& item : closed) {
    SCOPED_TRACE(item.camera);
    const StatusItem& made = item.id == first.id ? first : second;
    EXPECT_EQ(item.id, made.id);
    // Pointer equality: close hands out the same flag, so a cancel after close still reaches the
    // task.
    EXPECT_EQ(item.cancel, made.cancel);  // the same flag, not a copy
  }
  try {
    store.create("cam3", kFrom, kTo);
    ADD_FAILURE() << "create after close";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  // Only create is refused after close; list, erase and get keep working.
  EXPECT_EQ(store.list()->size(), 2u);
  store.erase(first.id);  // the rest goes on
  EXPECT_EQ(store.get(second.id).camera, "cam2");
  EXPECT_EQ(store.list()->size(), 1u);
}

}  // namespace
}  // namespace exporting
