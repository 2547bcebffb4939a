// The export run as the service runs it (real playlist and MP4 writer) over
// recordings served by the simulated media server, with the media server
// and the disk misbehaving; the written files checked with ffprobe.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "export_server/export_job.h"
#include "export_server/media_types/partial_file.h"
#include "export_server/playlist/file_writer.h"
#include "export_server/playlist/mp4_probe.h"
#include "export_server/playlist/playlist.h"
#include "tests/export_e2e/archive_api_stub.h"
#include "tests/recordings/simulated_recordings.h"
#include "tests/support/file_size_limit.h"

namespace exporting {
namespace {

using boost::posix_time::time_from_string;
using Job = ExportJob<media::Playlist, media::PlaylistRequest, media::FileWriter>;

// The description of three recordings of 4 s, cut at whole seconds.
std::string description(int port, const std::vector<std::string>& files) {
  nlohmann::json ranges = nlohmann::json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const auto second = [](size_t s) {
      return "2024-05-01T10:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s);
    };
    ranges.push_back({{"begin", second(4 * i)}, {"end", second(4 * i + 4)}, {"file", files[i]}});
  }
  return nlohmann::json{{"State", "OK"},
                        {"Result", {{"ip", "127.0.0.1"}, {"port", port}, {"ranges", ranges}}}}
      .dump();
}

class ExportJobSimTest : public recordings::SimulatedRecordings<ExportJobSimTest> {
 protected:
  static void SetUpTestSuite() {
    recordings::RecordingOptions options;
    options.audio_rate = 16000;
    makeRecordings({"r1.avi", "r2.avi", "r3.avi"}, options);
  }
  void SetUp() override {
    SimulatedRecordings::SetUp();
    if (HasFatalFailure()) return;
    ExportSettings exports;
    exports.dir = dir_->file("exports");
    // A simulator slowed by a busy machine must not pass for a silent one;
    // only the stall case waits this out.
    exports.timeout = 10;
    ApiSettings api;
    api.port = api_.port();
    workers_.configure(exports, api);
    workers_.start(1);
  }
  void TearDown() override { workers_.stop(); }

  Status exportOnce(const std::string& from, const std::string& to) {
    const auto id = workers_.create("5", time_from_string("2024-05-01 " + from),
                                    time_from_string("2024-05-01 " + to));
    for (int i = 0; i < 6000; ++i) {
      const Status status = workers_.status(id);
      if (status.state == kDone || status.state == kFailed) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the export did not end";
    return workers_.status(id);
  }

  test_support::ArchiveApiStub api_;
  Workers workers_{Job::run};
};

// Runs of frames 40 ms apart on the output time line: where each starts
// (ms) and how many frames it has; each run starts with a key frame and has
// one every second.
struct FrameRun {
  int64_t start;
  size_t frames;
};

// Every frame of the runs and none besides.
void expectFrames(const std::string& file, const std::vector<FrameRun>& runs) {
  std::vector<media::probe::Packet> expected;
  for (const FrameRun& run : runs) {
    for (size_t i = 0; i < run.frames; ++i) {
      expected.push_back({run.start + static_cast<int64_t>(i) * 40, 0, i % 25 == 0});
    }
  }
  const std::vector<media::probe::Packet> video = media::probe::packets(file, "v");
  ASSERT_EQ(video.size(), expected.size());
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(video[i].pts, expected[i].pts) << i;
    ASSERT_EQ(video[i].key, expected[i].key) << i;
  }
  EXPECT_TRUE(media::probe::decodesCleanly(file));
}

TEST_F(ExportJobSimTest, WholeSecondSpansHoldEveryFrame) {
  api_.answer(200, description(sim_->port(), {"r1.avi", "r2.avi", "r3.avi"}));
  const struct {
    const char* from;
    const char* to;
    size_t frames;
  } cases[] = {
      {"10:00:01", "10:00:11", 250},  // across both boundaries
      {"10:00:04", "10:00:08", 100},  // exactly the second file
      {"10:00:02", "10:00:04", 50},   // ending at a boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " - " + c.to);
    const Status status = exportOnce(c.from, c.to);
    EXPECT_EQ(status.state, kDone) << status.message;
    EXPECT_EQ(status.message, "");
    expectFrames(workers_.output_path(status), {{0, c.frames}});
  }
}

TEST_F(ExportJobSimTest, ASpanBetweenRecordingsHasNoRecords) {
  api_.answer(200, description(sim_->port(), {"r1.avi", "r2.avi", "r3.avi"}));
  const Status status = exportOnce("10:00:12", "10:00:20");
  EXPECT_EQ(status.state, kFailed);
  EXPECT_EQ(status.message, "no records");
  EXPECT_FALSE(std::filesystem::exists(workers_.output_path(status)));
}

// A run that lost part of its span never ends "done"; its message names the
// file, the time and the error, and the file keeps every frame that could
// be had.
TEST_F(ExportJobSimTest, MediaAndDiskFaultsFailTheRun) {
  const std::vector<std::string> three = {"r1.avi", "r2.avi", "r3.avi"};
  const nlohmann::json none = nlohmann::json::array();
  // The time line keeps the place of what was lost.
  const std::vector<FrameRun> thirtyOfTheSecond = {{0, 100}, {4000, 30}, {8000, 100}};
  const struct {
    const char* name;
    std::vector<std::string> files;
    nlohmann::json faults;
    rlim_t file_size_limit;      // 0: none
    std::string message;         // empty: the file could not be written
    std::vector<FrameRun> runs;  // empty: the file is not checked
  } cases[] = {
      {"close mid-file",
       three,
       {{{"file", "r2"}, {"mode", "close_mid_message"}, {"after_frames", 30}}},
       0,
       "r2.avi could not be read after 2024-05-01T10:00:05.160000: transport error: Disconnect, "
       "os code: 0",
       thirtyOfTheSecond},
      {"stall past the time-out",
       three,
       {{{"file", "r2"}, {"mode", "silence"}, {"after_frames", 30}}},
       0,
       "r2.avi could not be read after 2024-05-01T10:00:05.160000: transport error: TimeOutRecv, "
       "os code: 0",
       thirtyOfTheSecond},
      {"missing file",
       {"r1.avi", "gone.avi", "r3.avi"},
       none,
       0,
       "gone.avi could not be opened (2024-05-01T10:00:04 to 2024-05-01T10:00:08): file not found "
       "or not supported",
       {{0, 100}, {8000, 100}}},
      {"full folder", three, none, 96 * 1024, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->configure({{"faults", c.faults}});
    api_.answer(200, description(sim_->port(), c.files));
    Status status;
    {
      std::unique_ptr<test_support::FileSizeLimit> limit;
      if (c.file_size_limit != 0)
        limit = std::make_unique<test_support::FileSizeLimit>(c.file_size_limit);
      status = exportOnce("10:00:00", "10:00:12");
    }
    const std::string file = workers_.output_path(status);
    EXPECT_EQ(status.state, kFailed);
    if (c.message.empty()) {
      // Named by its export name: the service's folders are not the
      // client's to know.
      const std::string start =
          std::filesystem::path(file).filename().string() + " could not be written at ";
      EXPECT_EQ(status.message.substr(0, start.size()), start) << status.message;
      EXPECT_NE(status.message.find("File too large"), std::string::npos) << status.message;
    } else {
      EXPECT_EQ(status.message, c.message);
    }
    // A file that could not be finished keeps its partial name: it never
    // passes for a whole one.
    const bool finished = c.file_size_limit == 0;
    EXPECT_EQ(std::filesystem::exists(file), finished);
    EXPECT_EQ(std::filesystem::exists(media::partial_name(file)), !finished);
    if (!c.runs.empty()) expectFrames(file, c.runs);
  }
}

}  // namespace
}  // namespace exporting
