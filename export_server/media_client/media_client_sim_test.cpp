// The media client against the simulated media server, on recordings made
// by the product's own AVI writer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "export_server/media_client/media_client.h"
#include "tests/recordings/simulated_recordings.h"

namespace velmo {
namespace {

using media_client::FrameInfo;
using media_client::Result;

// One recording with audio for the whole suite.
class MediaClientSimTest : public recordings::SimulatedRecordings<MediaClientSimTest> {
 protected:
  static void SetUpTestSuite() {
    recordings::RecordingOptions options;
    options.seconds = 4;
    options.audio_rate = 48000;
    makeRecordings({"cam1.avi"}, options);
  }

  Result open(const std::wstring& name = L"cam1.avi") {
    return client_.open_file("127.0.0.1", sim_->port(), name);
  }

  struct Counts {
    int video = 0, key = 0, audio = 0;
    uint64_t videoBytes = 0;
    int64_t firstVideoMs = -1;
    bool timesIncrease = true;
  };
  // Reads to the end of the file in batches of `batch` video frames.
  Counts readAll(int batch = 50) {
    Counts c;
    int64_t lastVideo = -1;
    FrameInfo f;
    for (;;) {
      client_.resume(batch);
      for (int n = 0; n < batch;) {
        const int32_t kind = client_.read_next(&f);
        if (kind == 0) return c;
        if (kind == 2) {
          ++c.audio;
          continue;
        }
        ++n;
        ++c.video;
        c.key += f.kind == 1 ? 1 : 0;
        c.videoBytes += f.size;
        if (c.firstVideoMs < 0) c.firstVideoMs = f.time;
        if (f.time <= lastVideo) c.timesIncrease = false;
        lastVideo = f.time;
      }
    }
  }

  RTP1 client_;
};

TEST_F(MediaClientSimTest, OpensAndReadsEveryFrameOfARecording) {
  const Result r = open();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.video.codec, video::h264);
  EXPECT_EQ(r.video.width, 320);
  EXPECT_EQ(r.video.height, 240);
  EXPECT_EQ(r.video.fps, 25.0);
  EXPECT_EQ(r.video.frame_quantity, facts_.video_frames);
  EXPECT_EQ(r.duration, boost::posix_time::milliseconds(4000));
  ASSERT_GE(r.video.codec_data.size(), 8u);
  EXPECT_EQ(r.video.codec_data[4] & 0x1F, 7) << "codec data starts with the SPS";
  EXPECT_EQ(r.audio.codec, audio::aac);
  EXPECT_EQ(r.audio.sampling_frequency, 48000);
  EXPECT_EQ(r.audio.channel_quantity, 1);
  EXPECT_EQ(r.audio.frame_quantity, facts_.audio_frames);

  client_.set_speed(0);
  const Counts c = readAll();
  EXPECT_EQ(c.video, static_cast<int>(facts_.video_frames));
  EXPECT_EQ(c.key, static_cast<int>(facts_.key_frames));
  EXPECT_EQ(c.audio, static_cast<int>(facts_.audio_frames));
  EXPECT_EQ(c.videoBytes, facts_.video_bytes);
  EXPECT_EQ(c.firstVideoMs, 0);
  EXPECT_TRUE(c.timesIncrease);
  client_.close();
  // The close goes out without an answer, after the acknowledgements on the
  // same connection: once the simulator has logged it, it has logged them.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = !sim_->requests("close").empty();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(closed);

  const auto opens = sim_->requests("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["path"], "cam1.avi");
  EXPECT_EQ(sim_->requests("speed")[0]["speed"], 0);
  EXPECT_EQ(sim_->requests("resume").size(), 3u);  // 100 frames: two batches and the end
  // Every counted byte is acknowledged or carried by a resume, exactly once.
  uint64_t reported = 0;
  for (const auto& a : sim_->requests("ack")) reported += a["bytes"].get<uint64_t>();
  for (const auto& a : sim_->requests("resume")) reported += a["received"].get<uint64_t>();
  EXPECT_LE(facts_.video_bytes - reported, uint64_t{1} << 20);
}

TEST_F(MediaClientSimTest, SeekStartsAtTheLastKeyFrameBefore) {
  ASSERT_EQ(open().status, 0);
  const int64_t at = 2'500'000;
  client_.seek(&at, false);
  const Counts c = readAll(7);
  EXPECT_EQ(c.firstVideoMs, 2000);
  EXPECT_EQ(c.video, 50);
  EXPECT_EQ(c.key, 2);
  EXPECT_TRUE(c.timesIncrease);
  EXPECT_EQ(sim_->requests("seek")[0]["position_us"], at);
}

struct FaultCase {
  const char* name;
  nlohmann::json config;
  // What the open gives (status), and what reading then meets.
  int status;
  const char* what;  // the text of the exception reading ends with; null: none
};

TEST_F(MediaClientSimTest, FaultsOnRequest) {
  const FaultCase cases[] = {
      {"error at open", {{"faults", {{{"mode", "open_error"}, {"code", 3}}}}}, 2, nullptr},
      {"refused connection", {{"refuse", true}}, 1, nullptr},
      {"error mid-stream",
       {{"faults", {{{"mode", "error_mid_stream"}, {"after_frames", 10}, {"code", 5}}}}},
       0,
       "something wrong: 5, last error: 0"},
      {"close mid-message", {{"faults", {{{"mode", "close_mid_message"}, {"after_frames", 3}}}}}, 0,
       "transport error: Disconnect, os code: 0"},
      {"announced length 8", {{"faults", {{{"mode", "short_length"}, {"after_frames", 3}}}}}, 0,
       "transport error: Disconnect, os code: 0"},
      {"frame size past its message",
       {{"faults", {{{"mode", "size_past_end"}, {"after_frames", 3}}}}},
       0,
       "malformed packet: frame data needs 1022 bytes, message has 26"},
      {"silence", {{"faults", {{{"mode", "silence"}, {"after_frames", 3}}}}}, 0,
       "transport error: TimeOutRecv, os code: 0"},
      {"fault for another file only", {{"faults", {{{"file", "cam2"}, {"mode", "silence"}}}}}, 0,
       nullptr},
  };
  // Long enough that a simulator slowed by a busy machine is not taken for
  // a silent one; only the silence cases wait it out.
  client_.set_timeouts(2000, 2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->configure(c.config);
    const Result r = open();
    EXPECT_EQ(r.status, c.status);
    if (r.status != 0) continue;
    std::string what;
    try {
      readAll();
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.what != nullptr ? c.what : "");
  }
  sim_->configure(nlohmann::json::object());
  EXPECT_EQ(open().status, 0);
}

TEST_F(MediaClientSimTest, OpenFaultsThatThrow) {
  client_.set_timeouts(2000, 2000);
  sim_->configure({{"faults", {{{"mode", "open_big"}}}}});
  EXPECT_THROW(open(), std::logic_error);
  sim_->configure({{"faults", {{{"mode", "open_silence"}}}}});
  EXPECT_THROW(open(), media_client::TransportException);
  EXPECT_FALSE(client_.connected());
  sim_->configure(nlohmann::json::object());
  EXPECT_EQ(open(L"missing.avi").status, 2);
  EXPECT_EQ(open(L"cam1.mp4").status, 2);
  // Each open was one connection of its own, logged by number.
  const auto all = sim_->requests("open");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_LT(all[0]["conn"], all[3]["conn"]);
}

// 73 minutes at one frame a second: the wire's 32-bit microsecond times
// wrap after 71 min 35 s, the frame times read by the client do not.
class MediaClientLongRecordingTest
    : public recordings::SimulatedRecordings<MediaClientLongRecordingTest> {
 protected:
  static void SetUpTestSuite() {
    recordings::RecordingOptions options;
    options.seconds = 4400;
    options.fps = 1;
    options.gop = 60;
    options.size = "64x64";
    makeRecordings({"long.avi"}, options);
  }

  // Video frame times (ms) to the end of the file.
  std::vector<int64_t> readTimes() {
    std::vector<int64_t> times;
    FrameInfo f;
    for (;;) {
      client_.resume(200);
      for (int n = 0; n < 200; ++n) {
        if (client_.read_next(&f) == 0) return times;
        times.push_back(f.time);
      }
    }
  }

  RTP1 client_;
};

TEST_F(MediaClientLongRecordingTest, FrameTimesRisePastTheWireWrap) {
  const Result r = client_.open_file("127.0.0.1", sim_->port(), L"long.avi");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.duration, boost::posix_time::seconds(4400));
  const std::vector<int64_t> times = readTimes();
  ASSERT_EQ(times.size(), 4400u);
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] != static_cast<int64_t>(i) * 1000) {
      ADD_FAILURE() << "frame " << i << " at " << times[i] << " ms";
      break;
    }
  }

  ASSERT_EQ(client_.open_file("127.0.0.1", sim_->port(), L"long.avi").status, 0);
  const int64_t at = int64_t{4300} * 1000000;
  client_.seek(&at, false);
  const std::vector<int64_t> after = readTimes();
  ASSERT_EQ(after.size(), 140u);
  EXPECT_EQ(after.front(), 4260000);
  EXPECT_EQ(after.back(), 4399000);
}

}  // namespace
}  // namespace velmo
