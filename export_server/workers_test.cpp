#include "export_server/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/export_e2e/fake_export_run.h"
#include "tests/support/test_support.h"

namespace exporting {
namespace {

using boost::posix_time::time_from_string;
using std::chrono::milliseconds;

const auto kFrom = time_from_string("2024-05-01 10:00:00");
const auto kTo = time_from_string("2024-05-01 10:05:00");

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExportSettings exports;
    exports.dir = dir_.file("exports");
    workers_.configure(exports, ApiSettings());
    workers_.start(1);
  }
  // Never leaves a blocked run behind, whatever the test did.
  void TearDown() override { workers_.stop(); }

  // Waits until the task reaches the state (and the progress); false after
  // five seconds.
  bool waitFor(const boost::uuids::uuid& id, int state, int progress = -1) {
    for (int i = 0; i < 1000; ++i) {
      const Status status = workers_.status(id);
      if (status.state == state && (progress < 0 || status.progress == progress)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  std::string path(const boost::uuids::uuid& id) {
    return workers_.output_path(workers_.status(id));
  }

  test_support::TempDir dir_;
  Workers workers_{test_support::fakeExportRun};
};

TEST_F(WorkersTest, TasksEndDoneOrFailedWithTheirMessage) {
  const struct {
    const char* camera;
    int state;
    const char* message;
    bool file;
  } cases[] = {
      {"cam1", kDone, "", true},
      {"fail", kFailed, "fake export failed", false},
      {"norecords", kFailed, "no records", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const auto id = workers_.create(c.camera, kFrom, kTo);
    ASSERT_TRUE(waitFor(id, c.state));
    const Status status = workers_.status(id);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.progress, c.state == kDone ? 100 : 0);
    EXPECT_EQ(std::filesystem::exists(workers_.output_path(status)), c.file);
  }
}

TEST_F(WorkersTest, RemoveOfARunningTaskStopsItAndDeletesItsFile) {
  const auto id = workers_.create("block", kFrom, kTo);
  ASSERT_TRUE(waitFor(id, kWorking, 10));  // the file is written
  const std::string file = path(id);
  ASSERT_TRUE(std::filesystem::exists(file));
  workers_.remove(id);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(workers_.status(id).state, kNil);
  // The export thread is free again.
  const auto next = workers_.create("cam1", kFrom, kTo);
  EXPECT_TRUE(waitFor(next, kDone));
}

TEST_F(WorkersTest, RemoveOfAQueuedTaskCancelsItsRun) {
  const auto blocker = workers_.create("block", kFrom, kTo);
  ASSERT_TRUE(waitFor(blocker, kWorking));
  const auto queued = workers_.create("cam1", kFrom, kTo);
  EXPECT_EQ(workers_.status(queued).state, kInQueue);
  const std::string file = path(queued);
  workers_.remove(queued);  // returns at once: the only thread is blocked
  EXPECT_EQ(workers_.status(queued).state, kNil);
  workers_.remove(blocker);
  // The queued run now has the thread; it must write nothing.
  const auto after = workers_.create("cam1", kFrom, kTo);
  ASSERT_TRUE(waitFor(after, kDone));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(workers_.list()->size(), 1u);
}

TEST_F(WorkersTest, RemoveOfAFinishedOrUnknownTask) {
  const auto id = workers_.create("cam1", kFrom, kTo);
  ASSERT_TRUE(waitFor(id, kDone));
  const std::string file = path(id);
  ASSERT_TRUE(std::filesystem::exists(file));
  workers_.remove(id);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(workers_.status(id).state, kNil);
  workers_.remove(boost::uuids::nil_uuid());  // no error
}

// A file an earlier run of the service left (finished or partial) goes
// with a remove of its id, which this run does not know.
TEST_F(WorkersTest, RemoveOfAnUnknownIdDeletesItsFiles) {
  const std::string id = "0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21";
  const std::string file = dir_.file("exports/" + id + ".mp4");
  std::filesystem::create_directories(dir_.file("exports"));
  for (const std::string& name : {file, file + ".part"}) std::ofstream(name) << "left";
  workers_.remove(boost::uuids::string_generator()(id));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

TEST(WorkersLeftovers, OnlyExportFilesOfUnknownTasksAreDeleted) {
  test_support::TempDir dir;
  const std::string folder = dir.file("exports");
  Workers workers(test_support::fakeExportRun);
  ExportSettings exports;
  exports.dir = folder;
  workers.configure(exports, ApiSettings());
  workers.remove_leftovers();  // no folder yet: nothing to do
  workers.start(1);
  const auto known = workers.create("cam1", kFrom, kTo);
  for (int i = 0; i < 1000 && workers.status(known).state != kDone; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(workers.status(known).state, kDone);
  const std::string known_file = export_file_name(known);
  const struct {
    const char* name;
    bool kept;
  } cases[] = {
      {"0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.mp4", false},
      {"0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.mp4.part", false},
      {"1b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.mp4.part", false},
      {"0B6C1F9E-3F43-4A8E-9D2C-7F1E0C5A9B21.mp4", true},  // not a name the service gives
      {"0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.avi", true},
      {"0b6c1f9e-3f43-4a8e-9d2c-7f1e0c5a9b21.mp4.bak", true},
      {"notes.mp4.part", true},
      {"readme.txt", true},
  };
  for (const auto& c : cases) std::ofstream(folder + "/" + c.name) << "left";
  workers.remove_leftovers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(folder + "/" + c.name), c.kept);
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + known_file));  // its task is known
  workers.stop();
}

TEST_F(WorkersTest, RemoveSkipsWaitForRunEndedUnreported) {
  // A run that finishes "done" although its cancel flag was set.
  Workers workers([](Workers& w, const StatusItem& task) {
    while (!task.cancel->load()) std::this_thread::sleep_for(milliseconds(1));
    w.store().set_done(task.id);
  });
  workers.start(1);
  const auto id = workers.create("cam1", kFrom, kTo);
  while (workers.status(id).state != kWorking) std::this_thread::sleep_for(milliseconds(1));
  workers.remove(id);
  EXPECT_EQ(workers.status(id).state, kNil);
}

TEST_F(WorkersTest, RemovesOfAStuckRunAnswerAlikeFileGoesAtItsEnd) {
  // A run that writes its file and then ignores the cancel for a while.
  std::atomic<bool> release{false};
  Workers workers([&release](Workers& w, const StatusItem& task) {
    std::filesystem::create_directories(w.export_settings().dir);
    std::ofstream(w.output_path(task)) << "partial";
    while (!release.load()) std::this_thread::sleep_for(milliseconds(5));
  });
  ExportSettings exports;
  exports.dir = dir_.file("stubborn");
  workers.configure(exports, ApiSettings());
  workers.start(1);
  const auto id = workers.create("cam1", kFrom, kTo);
  const std::string file = workers.output_path(workers.status(id));
  while (!std::filesystem::exists(file)) std::this_thread::sleep_for(milliseconds(1));

  // Each remove gives up after its half-second wait; the bound catches a
  // remove that waits for the run instead (the run is released only below).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto first = std::async(std::launch::async, [&] { workers.remove(id); });
  auto second = std::async(std::launch::async, [&] { workers.remove(id); });
  EXPECT_EQ(first.wait_until(bound), std::future_status::ready);
  EXPECT_EQ(second.wait_until(bound), std::future_status::ready);
  release = true;
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
  EXPECT_EQ(workers.status(id).state, kNil);

  workers.stop();  // the run has ended: nothing of it may stay
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(WorkersTest, StopRemovesEveryTaskAndRefusesNewOnes) {
  const auto running = workers_.create("block", kFrom, kTo);
  ASSERT_TRUE(waitFor(running, kWorking, 10));
  const auto queued = workers_.create("cam1", kFrom, kTo);
  const std::string runningFile = path(running);
  const std::string queuedFile = path(queued);
  workers_.stop();
  EXPECT_TRUE(workers_.list()->empty());
  EXPECT_FALSE(std::filesystem::exists(runningFile));
  EXPECT_FALSE(std::filesystem::exists(queuedFile));
  try {
    workers_.create("cam1", kFrom, kTo);
    FAIL() << "create after stop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
}

// Threads that create tasks while the stop runs: each create either gives
// an id or is refused, and the stop leaves no task and no file behind.
TEST(WorkersStop, CreatesRacingAStopAreRefusedOrRemoved) {
  constexpr int kRounds = 50;
  constexpr int kCreators = 4;
  constexpr int kCreates = 25;  // each, at most
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempDir dir;
    Workers workers(test_support::fakeExportRun);
    ExportSettings exports;
    exports.dir = dir.file("exports");
    workers.configure(exports, ApiSettings());
    workers.start(2);
    std::atomic<int> created{0};
    std::atomic<bool> refused{false};
    std::vector<std::string> errors[kCreators];
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
      creators.emplace_back([&, c] {
        // "slow" writes its file at once and would run two seconds.
        const char* camera = c % 2 == 0 ? "slow" : "cam1";
        for (int i = 0; i < kCreates && !refused.load(); ++i) {
          try {
            workers.create(camera, kFrom, kTo);
            ++created;
          } catch (const std::exception& e) {
            errors[c].push_back(e.what());
            refused = true;
          }
        }
      });
    }
    while (created.load() < 2 * kCreators) std::this_thread::yield();
    const auto begin = std::chrono::steady_clock::now();
    workers.stop();
    // Catches a hang only: the runs notice their cancel within 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    for (std::thread& creator : creators) creator.join();

    for (const auto& texts : errors) {
      for (const std::string& text : texts) EXPECT_EQ(text, "enqueue on stopped ThreadPool");
    }
    EXPECT_TRUE(workers.list()->empty());
    EXPECT_TRUE(!std::filesystem::exists(exports.dir) || std::filesystem::is_empty(exports.dir));
    if (HasFailure()) break;
  }
}

TEST_F(WorkersTest, StopGoesOnWhenAFileCannotBeDeleted) {
  const auto stuck = workers_.create("cam1", kFrom, kTo);
  ASSERT_TRUE(waitFor(stuck, kDone));
  const auto other = workers_.create("cam1", kFrom, kTo);
  ASSERT_TRUE(waitFor(other, kDone));
  // A folder in place of the file cannot be removed as a file would be.
  const std::string stuckFile = path(stuck);
  const std::string otherFile = path(other);
  std::filesystem::remove(stuckFile);
  std::filesystem::create_directories(stuckFile + "/child");
  workers_.stop();
  EXPECT_FALSE(std::filesystem::exists(otherFile));
  ASSERT_EQ(workers_.list()->size(), 1u);
  EXPECT_EQ(workers_.list()->at(0)->id, stuck);
}

}  // namespace
}  // namespace exporting
