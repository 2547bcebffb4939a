// The playlist over recordings served by the simulated media server, its
// frames written by the MP4 writer as the export job does, and the output
// checked with the real ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <sstream>

#include "export_server/playlist/file_writer.h"
#include "export_server/playlist/playlist.h"
#include "tests/recordings/simulated_recordings.h"
#include "export_server/playlist/mp4_probe.h"

namespace media {
namespace {

using boost::posix_time::time_from_string;
using test_support::runCommand;

api::v1::Range range(const std::string& begin, const std::string& end, const std::string& file) {
  return api::v1::Range{time_from_string("2026-12-12 " + begin), time_from_string("2026-12-12 " + end),
                        file};
}

using probe::Packet;
using probe::packets;

// Three recordings of 4 s (25 fps, a key frame a second, AAC at 48 kHz)
// made once for the suite.
class PlaylistSimTest : public recordings::SimulatedRecordings<PlaylistSimTest> {
 protected:
  static void SetUpTestSuite() {
    recordings::RecordingOptions options;
    options.audio_rate = 48000;
    makeRecordings({"r1.avi", "r2.avi", "r3.avi"}, options);
  }
  void SetUp() override {
    SimulatedRecordings::SetUp();
    if (HasFatalFailure()) return;
    out_ = dir_->file("out/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mp4");
    // What the export job does with the callbacks, in short.
    auto& c = playlist_.callbacks;
    c.on_opened = [this](std::pair<api::v1::Range, media_client::Result> opened) {
      opens_.push_back(opened.second.status);
      if (opened.second.status == 0) writer_.codec_data = opened.second.video.codec_data;
      if (!writer_.opened()) writer_.open(out_, opened.second);
    };
    c.on_video_frame = [this](const media_client::FrameInfo* f, std::chrono::milliseconds pts) {
      writer_.write_video(f->data, f->size, f->kind == 1, pts.count());
      if (stopAfter_ > 0 && ++videoFrames_ >= stopAfter_) playlist_.stop = true;
    };
    c.on_audio_frame = [this](const media_client::FrameInfo* f, std::chrono::milliseconds pts) {
      writer_.write_audio(f->data, f->size, pts.count());
    };
    c.on_reached_end = [this] {
      ++ends_;
      writer_.close();
    };
    c.on_disconnected = [this] { ++disconnects_; };
    c.on_cancelled = [this] {
      ++cancels_;
      writer_.close();
    };
    c.on_log = [this](int level, const std::string& tag, const std::string& text) {
      log_.push_back(std::to_string(level) + " " + tag + " " + text);
    };
  }

  void play(std::vector<api::v1::Range> ranges, const std::string& begin, const std::string& end) {
    PlaylistRequest r;
    r.archive.ip = "127.0.0.1";
    r.archive.port = sim_->port();
    r.archive.ranges = std::move(ranges);
    r.begin = time_from_string("2026-12-12 " + begin);
    r.end = time_from_string("2026-12-12 " + end);
    playlist_.timeout = 10;  // catches a hang only: no case here stalls
    playlist_.init(r);
    playlist_.start();
    playlist_.run();
    writer_.close();
  }

  bool logged(const std::string& part) const {
    for (const auto& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string out_;
  Playlist playlist_;
  FileWriter writer_;
  std::vector<int> opens_;
  std::vector<std::string> log_;
  int ends_ = 0, disconnects_ = 0, cancels_ = 0, videoFrames_ = 0, stopAfter_ = 0;
};


const std::vector<api::v1::Range> kThree = {range("10:00:00", "10:00:04", "r1.avi"),
                                            range("10:00:04", "10:00:08", "r2.avi"),
                                            range("10:00:08", "10:00:12", "r3.avi")};

TEST_F(PlaylistSimTest, ThreeRecordingsMakeOneFrameExactMp4) {
  // From 1.5 s into the first file (its seek lands on the key frame at 1 s)
  // to 2.5 s into the third.
  play(kThree, "10:00:01.500", "10:00:10.500");
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(opens_, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(sim_->requests("seek").size(), 1u);

  EXPECT_EQ(runCommand("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height "
                       "-of csv=p=0 " + out_),
            "h264,320,240\n");
  const std::vector<Packet> video = packets(out_, "v");
  // 75 frames of the first file (1.00 to 3.96 s), 100 of the second and 63
  // of the third (0 to 2.48 s), 40 ms apart without a gap at the joins.
  ASSERT_EQ(video.size(), 75u + 100u + 63u);
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].pts, static_cast<int64_t>(i) * 40);
    EXPECT_EQ(video[i].dts, video[i].pts);
    // Key frames where the recordings have them: every 25th frame of each.
    const size_t inFile = i < 75 ? i + 25 : i < 175 ? i - 75 : i - 175;
    EXPECT_EQ(video[i].key, inFile % 25 == 0);
  }
  EXPECT_TRUE(probe::decodesCleanly(out_));
  // The SPS in the file header gives the true size.
  EXPECT_EQ(runCommand("ffmpeg -v verbose -i " + out_ +
                       " -map 0:v -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1 | "
                       "sed -n '/Extradata/,/Packet/p' | "
                       "grep -E 'pic_(width_in_mbs|height_in_map_units)_minus1' | awk '{print $NF}'"),
            "19\n14\n");
  const std::vector<Packet> sound = packets(out_, "a");
  ASSERT_FALSE(sound.empty());
  for (size_t j = 1; j < sound.size(); ++j) EXPECT_GT(sound[j].pts, sound[j - 1].pts) << j;
  EXPECT_NEAR(probe::duration(out_, "a"), probe::duration(out_, "v"), 0.040);
}

TEST_F(PlaylistSimTest, SpanShorterThanASecond) {
  play(kThree, "10:00:01.200", "10:00:01.900");
  EXPECT_EQ(playlist_.total_duration(), 0);
  EXPECT_EQ(ends_, 1);
  // From the key frame at 1 s up to the last frame before 1.9 s.
  const std::vector<Packet> video = packets(out_, "v");
  ASSERT_EQ(video.size(), 23u);
  EXPECT_TRUE(video.front().key);
  EXPECT_EQ(video.back().pts, 880);
  EXPECT_TRUE(probe::decodesCleanly(out_));
}

TEST_F(PlaylistSimTest, RefusedConnectionEndsWithoutReachingTheEnd) {
  sim_->configure({{"refuse", true}});
  play(kThree, "10:00:00", "10:00:12");
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(ends_, 0);
  EXPECT_TRUE(opens_.empty());
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(PlaylistSimTest, FailedRecordingLoggedRestMakesValidFile) {
  sim_->configure({{"faults", {{{"file", "r2"}, {"mode", "error_mid_stream"}, {"after_frames", 30}}}}});
  play(kThree, "10:00:00", "10:00:12");
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(logged("1 playlist read next failed because something wrong: 5, last error: 0"));
  const std::vector<Packet> video = packets(out_, "v");
  ASSERT_EQ(video.size(), 100u + 30u + 100u);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_GT(video[i].pts, video[i - 1].pts) << i;
  EXPECT_TRUE(probe::decodesCleanly(out_));
}

TEST_F(PlaylistSimTest, MissingRecordingIsReportedAsOpenedAndSkipped) {
  play({range("10:00:00", "10:00:04", "r1.avi"), range("10:00:04", "10:00:08", "gone.avi"),
        range("10:00:08", "10:00:12", "r3.avi")},
       "10:00:00", "10:00:12");
  EXPECT_EQ(opens_, (std::vector<int>{0, 2, 0}));
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(logged("3 playlist file_not_foun"));
  EXPECT_EQ(packets(out_, "v").size(), 200u);
}

TEST_F(PlaylistSimTest, StopFlagFromAFrameCallbackCancels) {
  stopAfter_ = 10;
  play(kThree, "10:00:00", "10:00:12");
  EXPECT_EQ(cancels_, 1);
  EXPECT_EQ(ends_, 0);
  EXPECT_TRUE(logged("3 playlist cancel, => break read next"));
  EXPECT_EQ(packets(out_, "v").size(), 10u);
}

}  // namespace
}  // namespace media
