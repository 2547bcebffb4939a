/*
 * Checks FileWriter's MP4 output by running the real ffprobe and ffmpeg over files it writes. A
 * shared H.264 sample of 100 frames and a set of AAC frames are made once per suite. Each test
 * opens a writer in its own temporary directory, feeds frames with millisecond times, closes it,
 * and compares stream entries and packet times as text. The tests also cover refused descriptions,
 * a failing trailer, the SPS size parser h264_picture_size, the routing of ffmpeg's log lines into
 * the process log, and aac_audio_specific_config.
 */
#include "export_server/playlist/file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "common/process_log.h"
#include "platform/text.h"
#include "export_server/playlist/mp4_probe.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/media_samples.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

using test_support::runCommand;
using test_support::TempDir;

// Describes the sample as the media client would: 320x240 at 25 fps, the sample's frame count, and
// its parameter sets as codec data. Tests change single fields of this description (codec, size,
// audio).
media_client::Result h264Description(const test_support::H264Sample& sample) {
  media_client::Result r;
  r.video.codec = video::h264;
  r.video.width = 320;
  r.video.height = 240;
  r.video.fps = 25;
  r.video.frame_quantity = static_cast<uint32_t>(sample.frames.size());
  r.video.codec_data = sample.parameterSets;
  return r;
}

// Renders each packet as "pts,dts" with ",K" on key frames, with times in `unit` ticks per second,
// so whole packet lists compare as strings. A unit of 1000 gives milliseconds; 48000 gives audio
// sample counts.
std::vector<std::string> packets(const std::string& file, const char* stream, int64_t unit = 1000) {
  std::vector<std::string> out;
  for (const probe::Packet& p : probe::packets(file, stream, unit)) out.push_back(probe::text(p));
  return out;
}

class FileWriterTest : public ::testing::Test {
 protected:
  // gtest's suite hooks are static, so the samples live behind static raw pointers. They are built
  // once through ffmpeg into a shared temporary directory and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    samples_ = new TempDir;
    video_ = new test_support::H264Sample(test_support::makeH264(*samples_, 4));
    aac_ = new std::vector<std::vector<uint8_t>>(test_support::makeAac(*samples_, 4, 48000));
  }
  static void TearDownTestSuite() {
    delete video_;
    delete aac_;
    delete samples_;
  }
  // Ends each test at once when ffmpeg could not make the samples, so the failure points at the
  // tool and not at the writer.
  void SetUp() override {
    ASSERT_EQ(video_->frames.size(), 100u) << "ffmpeg made no test video";
    ASSERT_FALSE(aac_->empty());
  }
  // Writes every sample frame 40 ms apart (25 fps), starting at `offset`, with the sample's own
  // key flags. For example, frame 25 goes out at offset + 1000.
  void writeVideo(FileWriter& w, int64_t offset = 0) {
    for (size_t i = 0; i < video_->frames.size(); ++i) {
      const auto& f = video_->frames[i];
      w.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.key,
                    offset + static_cast<int64_t>(i) * 40);
    }
  }

  // A fresh fixture is built per test, so each test writes into its own empty directory.
  TempDir dir;
  static TempDir* samples_;
  static test_support::H264Sample* video_;
  static std::vector<std::vector<uint8_t>>* aac_;
};

TempDir* FileWriterTest::samples_ = nullptr;
test_support::H264Sample* FileWriterTest::video_ = nullptr;
std::vector<std::vector<uint8_t>>* FileWriterTest::aac_ = nullptr;

TEST_F(FileWriterTest, RemuxedVideoKeepsSizeKeyFramesAndTimes) {
  const std::string file = dir.file("deep/er/out.mp4");
  FileWriter w;
  w.open(file, h264Description(*video_));
  EXPECT_TRUE(w.opened());
  writeVideo(w);
  // Until it is whole, the file has only its partial name.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(file + ".part"));
  w.close();
  EXPECT_FALSE(std::filesystem::exists(file + ".part"));
  // A second close after a finished one must do nothing and must not throw.
  w.close();
  EXPECT_FALSE(w.opened());

  // The codec and size come through unchanged. The "a" query is empty because the description has
  // no audio, so the file gets no audio track.
  EXPECT_EQ(probe::stream(file, "v", "codec_name,width,height"), "codec_name=h264\nwidth=320\nheight=240\n");
  EXPECT_EQ(probe::stream(file, "a", "codec_name"), "");
  const auto p = packets(file, "v");
  ASSERT_EQ(p.size(), 100u);
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string t = std::to_string(i * 40);
    // Times are kept exactly, with pts equal to dts and no reordering, and key frames fall every
    // 25 frames. For example, i = 50 must read "2000,2000,K".
    EXPECT_EQ(p[i], t + "," + t + (i % 25 == 0 ? ",K" : ""));
  }
  EXPECT_TRUE(probe::decodesCleanly(file));
}

// The index of a recording still being written may count no audio frames
// yet: its rate and channels keep the track all the same.
TEST_F(FileWriterTest, AacTrackFromTheDescriptionFollowsTheVideo) {
  // Runs once with the real AAC frame count and once with 0; both must yield the same AAC track.
  for (const uint32_t counted : {static_cast<uint32_t>(aac_->size()), 0u}) {
    SCOPED_TRACE(counted);
    const std::string file = dir.file("av" + std::to_string(counted) + ".mp4");
    media_client::Result d = h264Description(*video_);
    d.audio.codec = audio::aac;
    d.audio.sampling_frequency = 48000;
    d.audio.channel_quantity = 1;
    d.audio.frame_quantity = counted;
    FileWriter w;
    w.open(file, d);
    writeVideo(w);
    size_t written = 0;
    // Writes only the AAC frames that start before 4000 ms, the video's length. Each frame holds
    // 1024 samples, so frame j starts at j*1024*1000/48000 ms; j = 3 gives 64 after integer
    // division. `written` counts the frames for the packet check.
    for (size_t j = 0; j < aac_->size() && j * 1024 * 1000 / 48000 < 4000; ++j, ++written) {
      const auto& a = (*aac_)[j];
      w.write_audio(a.data(), static_cast<uint32_t>(a.size()),
                    static_cast<int64_t>(j * 1024 * 1000 / 48000));  // ms: 0, 21, 42, 64 ...
    }
    w.close();
    EXPECT_EQ(probe::stream(file, "a", "codec_name,sample_rate,channels"),
              "codec_name=aac\nsample_rate=48000\nchannels=1\n");
    // Reading the times in 48000 ticks per second shows each packet exactly on a multiple of 1024
    // samples. So the writer places AAC frames by sample count, not by the rounded millisecond
    // times it was given (21 ms would be 1008 samples).
    const auto p = packets(file, "a", 48000);
    ASSERT_EQ(p.size(), written);
    for (size_t j = 0; j < p.size(); ++j) {
      EXPECT_EQ(p[j].substr(0, p[j].find(',')), std::to_string(j * 1024)) << j;
    }
    EXPECT_TRUE(probe::decodesCleanly(file));
  }
}

TEST_F(FileWriterTest, TimesThatDoNotRiseAreMovedPastTheLast) {
  const std::string file = dir.file("times.mp4");
  FileWriter w;
  w.open(file, h264Description(*video_));
  // 40 repeats the last time and 30 goes backwards. The expectation shows each moved 1 ms past the
  // previous time written (40 to 41, 30 to 42), while 120 is kept.
  const int64_t times[] = {0, 40, 40, 30, 120};
  for (size_t i = 0; i < 5; ++i) {
    const auto& f = video_->frames[i];
    w.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.key, times[i]);
  }
  w.close();
  EXPECT_EQ(packets(file, "v"),
            (std::vector<std::string>{"0,0,K", "40,40", "41,41", "42,42", "120,120"}));
}

// An H.265 description is refused before any file is created, leaving the writer closed. The
// message compares the codec value with h264.
TEST_F(FileWriterTest, RefusedDescriptions) {
  media_client::Result hevc = h264Description(*video_);
  hevc.video.codec = video::h265;
  FileWriter w;
  try {
    w.open(dir.file("h265.mp4"), hevc);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "4 != h264");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("h265.mp4")));
  EXPECT_FALSE(w.opened());
  // Closing a writer that never opened is harmless.
  w.close();

  FileWriter blocked;
  test_support::TempDir other;
  { std::ofstream(other.file("file")) << "x"; }
  try {
    blocked.open(other.file("file/out.mp4"), h264Description(*video_));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // rfind(prefix, 0) == 0 checks only that the message starts with this text.
    EXPECT_EQ(std::string(e.what()).rfind("Could not open " + other.file("file/out.mp4") +
                                              " where -20 means Not a directory", 0),
              0u)
        << e.what();
  }
}

// A file whose end cannot be written (a full disk) has no MP4 index: its
// close says so instead of passing for a complete file.
TEST_F(FileWriterTest, ATrailerThatCannotBeWrittenIsAnError) {
  const std::string file = dir.file("full.mp4");
  FileWriter w;
  w.open(file, h264Description(*video_));
  writeVideo(w);
  try {
    // Caps the file size at what the .part file holds now, for the rest of this block only, so the
    // trailer written by close fails with "File too large".
    test_support::FileSizeLimit full(std::filesystem::file_size(file + ".part"));
    w.close();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error while writing the trailer of " + file + " where -27 means File too large");
  }
  // Even a failed close leaves the writer closed, and a later close does nothing.
  EXPECT_FALSE(w.opened());
  w.close();  // nothing more
  // The broken file never takes the export's name.
  EXPECT_FALSE(std::filesystem::exists(file));
  // The .part file stays behind without its index, and ffprobe reports errors on it.
  EXPECT_NE(test_support::runCommand("ffprobe -v error " + file + ".part 2>&1"), "");
}

TEST_F(FileWriterTest, OtherAudioAndAudioWithoutFramesGiveVideoOnly) {
  const struct {
    const char* name;
    int32_t codec;
    uint32_t frames;
  } cases[] = {{"g711u", audio::g711u, 100}, {"aac_without_frames_or_channels", audio::aac, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file(std::string(c.name) + ".mp4");
    media_client::Result d = h264Description(*video_);
    d.audio.codec = c.codec;
    d.audio.sampling_frequency = 8000;
    d.audio.frame_quantity = c.frames;
    FileWriter w;
    w.open(file, d);
    writeVideo(w);
    const uint8_t sample[4] = {1, 2, 3, 4};
    w.write_audio(sample, 4, 0);
    w.close();
    EXPECT_EQ(probe::stream(file, "a", "codec_name"), "");
    EXPECT_EQ(packets(file, "v").size(), 100u);
  }
}

// A description without a size: the file takes it from the stream's SPS.
TEST_F(FileWriterTest, SizeFromParameterSetWithoutDescribedSize) {
  const std::string file = dir.file("no_size.mp4");
  media_client::Result d = h264Description(*video_);
  // Zero width and height give the writer no size, so the size must come from the SPS in the codec
  // data.
  d.video.width = 0;
  d.video.height = 0;
  FileWriter w;
  w.open(file, d);
  writeVideo(w);
  w.close();
  EXPECT_EQ(probe::stream(file, "v", "codec_name,width,height"),
            "codec_name=h264\nwidth=320\nheight=240\n");
  EXPECT_EQ(packets(file, "v").size(), 100u);
  EXPECT_TRUE(probe::decodesCleanly(file));
}

// Encodes one frame per case with ffmpeg and libx264 and parses the raw Annex B stream. The cases
// span profiles, chroma formats (4:2:0, 4:2:2, 4:4:4, grey), cropping and interlaced coding, each
// of which changes the SPS fields the size is read through.
TEST(H264PictureSize, FromTheSequenceParameterSet) {
  TempDir dir;
  const struct {
    const char* size;
    const char* options;
    int width, height;
  } cases[] = {
      {"320x240", "-pix_fmt yuv420p -profile:v baseline", 320, 240},
      {"1920x1080", "-pix_fmt yuv420p", 1920, 1080},  // cropped from 1088
      {"352x200", "-pix_fmt yuv420p -profile:v high", 352, 200},
      {"320x180", "-pix_fmt yuv422p -profile:v high422", 320, 180},
      {"176x120", "-pix_fmt yuv444p -profile:v high444", 176, 120},
      {"320x240", "-pix_fmt yuv420p -x264-params interlaced=1", 320, 240},
      {"640x360", "-pix_fmt gray -profile:v high", 640, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.options);
    const std::string file = dir.file("s.h264");
    int status = -1;
    runCommand(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + c.size +
                   ":rate=25 -frames:v 1 -c:v libx264 -preset ultrafast " + c.options +
                   " -f h264 " + file,
               &status);
    ASSERT_EQ(status, 0);
    const std::string bytes = test_support::readFile(file);
    int width = 0, height = 0;
    ASSERT_TRUE(
        h264_picture_size(std::vector<uint8_t>(bytes.begin(), bytes.end()), &width, &height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

// Each broken input must be refused without writing to the outputs, which stay at -1.
TEST(H264PictureSize, NoneInBrokenCodecData) {
  const std::vector<uint8_t> cases[] = {
      {},
      {0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80},                          // a picture parameter set only
      {0, 0, 0, 1, 0x67, 0x42},                                      // cut short
      {0, 0, 1, 0x67, 0x42, 0xc0, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // zeros where codes belong
      {1, 0x42, 0xc0, 0x0d, 0xff, 0xe1, 0x00, 0x40, 0x67},           // avcC, length past the end
  };
  for (const auto& data : cases) {
    int width = -1, height = -1;
    EXPECT_FALSE(h264_picture_size(data, &width, &height));
    EXPECT_EQ(width, -1);
  }
}

// Logs an ffmpeg error once under a process logger at level 3 and once at level 4. Only the level
// 4 log holds it, so ffmpeg's lines, even its errors, need level 4. The default callback is
// restored at the end so later tests keep ffmpeg's own logging.
TEST(FfmpegLogs, GoToTheServiceLogAtDebugOnly) {
  TempDir dir;
  const std::string path = dir.file("service.log");
  install_ffmpeg_logs();
  for (int level : {3, 4}) {
    setProcessLogger(new vr_util::Log(platform::utf8ToWide(path), level));
    av_log(nullptr, AV_LOG_ERROR, "message at level %d\n", level);
    setProcessLogger(nullptr);
  }
  const std::string text = test_support::readTextFile(path);
  EXPECT_EQ(text.find("message at level 3"), std::string::npos) << text;
  EXPECT_NE(text.find(" @ `anonymous-namespace'::ffmpeg_logs @ message at level 4"),
            std::string::npos)
      << text;
  av_log_set_callback(av_log_default_callback);
}

// The byte strings are compared exactly as produced. The nonstandard 12345 Hz takes five bytes
// where the standard rates take two.
TEST(AacConfig, FromRateAndChannels) {
  const struct {
    int rate, channels;
    std::vector<uint8_t> expected;
  } cases[] = {
      {48000, 1, {0x11, 0x88}}, {8000, 1, {0x15, 0x88}},  {16000, 1, {0x14, 0x08}},
      {32000, 1, {0x12, 0x88}}, {64000, 1, {0x11, 0x08}}, {44100, 2, {0x12, 0x10}},
      {12345, 1, {0x17, 0x80, 0x18, 0x1C, 0x88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(aac_audio_specific_config(c.rate, c.channels), c.expected);
  }
}

}  // namespace
}  // namespace media
