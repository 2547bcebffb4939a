// The export service against peers that stall: a remove answers before the
// gateway gives up, whatever the media server or the archive API do. How
// long it takes is measured by tests/bench/export_stop.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "export_server/export_job.h"
#include "export_server/playlist/file_writer.h"
#include "export_server/playlist/playlist.h"
#include "export_server/workers.h"
#include "tests/export_e2e/archive_api_stub.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace exporting {
namespace {

using boost::posix_time::time_from_string;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const ExportRun kRealRun =
    ExportJob<media::Playlist, media::PlaylistRequest, media::FileWriter>::run;
// The gateway gives up after 5 s; a remove must answer before. The run's
// own wait on a stalled peer, the fault, is 8 s (exports.timeout below) and
// more; a remove is expected within half a second.
const auto kRemoveBound = std::chrono::seconds(5);

// A peer that takes one connection and then, until the test ends, writes
// nothing (silent) or one byte of an endless answer head every 200 ms
// (trickling: each byte renews a read time-out).
class StallingPeer {
 public:
  explicit StallingPeer(bool trickle) {
    thread_ = std::thread([this, trickle] {
      peer_.accept();
      accepted_.set_value();
      const std::string head = "HTTP/1.1 200 OK\r\n";
      for (size_t i = 0; !over_.load(); ++i) {
        std::this_thread::sleep_for(milliseconds(200));
        if (!trickle) continue;
        try {
          peer_.write(i < head.size() ? head.substr(i, 1) : std::string("X"));
        } catch (const std::exception&) {
          // the client has gone; stay until the test ends
        }
      }
    });
  }
  ~StallingPeer() {
    over_ = true;
    if (connected_.wait_for(milliseconds(0)) != std::future_status::ready) {
      // Still in accept: a connection of our own wakes it.
      const int s = test_support::connectLoopback(peer_.port());
      thread_.join();
      if (s >= 0) ::close(s);
      return;
    }
    thread_.join();
  }
  int port() const { return peer_.port(); }
  bool connected_within(std::chrono::seconds limit) {
    return connected_.wait_for(limit) == std::future_status::ready;
  }

 private:
  test_support::LoopbackPeer peer_;
  std::promise<void> accepted_;
  std::shared_future<void> connected_ = accepted_.get_future().share();
  std::atomic<bool> over_{false};
  std::thread thread_;
};

class SlowPeersTest : public ::testing::Test {
 protected:
  void start(int api_port) {
    ExportSettings exports;
    exports.dir = dir_.file("exports");
    exports.timeout = 8;  // as in the field: stalls shorter than this are waited out
    ApiSettings api;
    api.port = api_port;
    api.timeout = 30;
    workers_.configure(exports, api);
    workers_.start(1);
  }
  void TearDown() override { workers_.stop(); }

  bool wait_working(const boost::uuids::uuid& id) {
    for (int i = 0; i < 1000 && workers_.status(id).state != kWorking; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return workers_.status(id).state == kWorking;
  }

  // Removes the task as the HTTP API does and measures how long it took.
  milliseconds timed_remove(const boost::uuids::uuid& id) {
    const auto begin = steady_clock::now();
    workers_.remove(id);
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
  }
  // Stops the workers, which waits until the run has really ended.
  milliseconds timed_stop() {
    const auto begin = steady_clock::now();
    workers_.stop();
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin);
  }

  test_support::TempDir dir_;
  Workers workers_{kRealRun};
};

TEST_F(SlowPeersTest, RemoveAnswersWhileMediaIsSilent) {
  StallingPeer media(false);
  test_support::ArchiveApiStub archive;
  archive.answer(
      200, R"({"State":"OK","Result":{"ip":"127.0.0.1","port":)" + std::to_string(media.port()) +
               R"(,"ranges":[{"begin":"2024-05-01T10:00:00","end":"2024-05-01T10:05:00",)"
               R"("file":"1.avi"}]}})");
  start(archive.port());
  const auto id = workers_.create("cam1", time_from_string("2024-05-01 10:00:00"),
                                  time_from_string("2024-05-01 10:05:00"));
  ASSERT_TRUE(media.connected_within(std::chrono::seconds(10)));
  ASSERT_TRUE(wait_working(id));
  std::this_thread::sleep_for(milliseconds(100));  // the run waits for the answer to its open
  EXPECT_LT(timed_remove(id), kRemoveBound);
  EXPECT_EQ(workers_.status(id).state, kNil);
  // The run itself stops too: it does not wait out the 8 s time-out.
  EXPECT_LT(timed_stop(), kRemoveBound);
  EXPECT_TRUE(!std::filesystem::exists(dir_.file("exports")) ||
              std::filesystem::is_empty(dir_.file("exports")));
}

TEST_F(SlowPeersTest, RemoveAnswersWhileArchiveTrickles) {
  StallingPeer archive(true);
  start(archive.port());
  const auto id = workers_.create("cam1", time_from_string("2024-05-01 10:00:00"),
                                  time_from_string("2024-05-01 10:05:00"));
  ASSERT_TRUE(archive.connected_within(std::chrono::seconds(10)));
  std::this_thread::sleep_for(milliseconds(500));  // a few bytes have come
  ASSERT_EQ(workers_.status(id).state, kWorking);
  EXPECT_LT(timed_remove(id), kRemoveBound);
  EXPECT_EQ(workers_.status(id).state, kNil);
  // The run itself stops too: the trickle would renew its read time-out.
  EXPECT_LT(timed_stop(), kRemoveBound);
}

TEST(ArchiveAnswerDeadline, ATricklingAnswerFailsAtTheDeadline) {
  StallingPeer archive(true);
  api::v1::Client client("127.0.0.1", archive.port(), "", "", std::chrono::seconds(1));
  const auto begin = steady_clock::now();
  try {
    client.get_archive("cam1", time_from_string("2024-05-01 10:00:00"),
                       time_from_string("2024-05-01 10:05:00"));
    ADD_FAILURE() << "no error";
  } catch (const api::HttpException& e) {
    EXPECT_STREQ(e.what(), "no whole answer from the archive API within 1 s");
  }
  // The deadline fires (the trickle alone would go on for ever); a busy
  // machine may add seconds to its 1 s.
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
}  // namespace exporting
