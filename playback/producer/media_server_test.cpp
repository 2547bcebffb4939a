#include "playback/producer/media_server.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "playback/avi/avi_writer.h"
#include "tests/support/media_samples.h"

using producer::MediaServer;
using test_support::TempDir;

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kBase = 638000000000000000;

// A recording of `frames` small frames (frame i holds the byte i), a key frame
// every `keyEvery`, over `seconds` from the first frame to the last; with
// `sound`, a 16 kHz AAC frame after each picture.
std::string makeFile(const TempDir& dir, const std::string& name, int frames, double seconds,
                     uint32_t codec = avi::kCodecH264, int keyEvery = 25, bool sound = false) {
  const std::string path = dir.file(name);
  CMJPGAVIWriter writer;
  const avi_audio_params aac = {255, 16, 16000, 64000};
  EXPECT_EQ(writer.create(platform::utf8ToWide(path), {320, 240, 25, codec},
                          sound ? aac : avi_audio_params{0, 0, 0, 0}),
            0);
  const uint8_t sets[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};
  writer.writeVideoChunk(sets, sizeof sets, 0, CMJPGAVIWriter::kCodecData);
  writer.addCodecDataChunk();
  for (int i = 0; i < frames; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    writer.writeVideoChunk(&byte, 1, kBase + i, i % keyEvery == 0 ? 1 : 0);
    if (sound) writer.writeAudioChunk(&byte, 1);
  }
  writer.setRecordingTimeRange(kBase, kBase + static_cast<int64_t>(seconds * kSecond));
  EXPECT_EQ(writer.close(), 0u);
  return path;
}

std::vector<uint32_t> readAll(MediaServer& source) {
  std::vector<uint32_t> indexes;
  while (auto frame = source.read_next()) indexes.push_back(frame->index);
  return indexes;
}

TEST(MediaServer, DescribesTheFile) {
  TempDir dir;
  MediaServer source;
  ASSERT_EQ(source.open(makeFile(dir, "a.avi", 75, 3.0)), 0);
  const auto& d = source.description();
  EXPECT_EQ(d.video.codec, video::h264);
  EXPECT_DOUBLE_EQ(d.video.fps, 25.0);
  EXPECT_EQ(d.video.frame_quantity, 75u);
  EXPECT_EQ(d.video.width, 320);
  EXPECT_EQ(d.video.gop, 25);
  EXPECT_EQ(d.video.duration.total_milliseconds(), 3000);
  EXPECT_EQ(d.audio.codec, audio::none);
  EXPECT_EQ(d.video.codec_data,
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));
  EXPECT_EQ(source.average_gop(), 25u);
  EXPECT_TRUE(source.pause());
  EXPECT_TRUE(source.close());
  EXPECT_FALSE(source.close());
  EXPECT_FALSE(source.pause());
}

TEST(MediaServer, CodecAndDurationFromTheFile) {
  TempDir dir;
  struct Case {
    const char* name;
    int frames;
    double seconds;
    uint32_t codec;
    int32_t expectCodec;
    int64_t durationMs;
    int64_t secondFrameMs;
  };
  const Case cases[] = {
      {"250 frames at 25 fps", 250, 10.0, avi::kCodecH264, video::h264, 10000, 40},
      {"260 frames at 25 fps", 260, 10.4, avi::kCodecHevc, video::h265, 10000, 38},
      {"unknown fourcc", 25, 1.0, avi::makeFourCC("XVID"), video::none, 1000, 40},
      {"under a second: its pictures' span", 10, 0.4, avi::kCodecMjpg, video::jpeg, 400, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaServer source;
    ASSERT_EQ(source.open(makeFile(dir, "c.avi", c.frames, c.seconds, c.codec)), 0);
    EXPECT_EQ(source.description().video.codec, c.expectCodec);
    EXPECT_EQ(source.description().video.duration.total_milliseconds(), c.durationMs);
    source.read_next();
    EXPECT_EQ(source.read_next()->time, c.secondFrameMs);
    source.seek_to_ms(1000000);  // past the end: the last frame
    EXPECT_EQ(source.read_next()->index, static_cast<uint32_t>(c.frames - 1));
  }
}

TEST(MediaServer, ReadsForwardsBackwardsAndByKeyFrames) {
  TempDir dir;
  const std::string path = makeFile(dir, "r.avi", 250, 10.0);
  MediaServer source;
  ASSERT_EQ(source.open(path), 0);
  auto first = source.read_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->data, std::vector<uint8_t>{0});
  EXPECT_EQ(source.read_next()->kind, 0);
  EXPECT_EQ(readAll(source).size(), 248u);
  EXPECT_FALSE(source.read_next());

  source.seek_to_ms(5000);
  EXPECT_EQ(source.position(), 125u);

  // Above speed 4: the key frames from the one the position stands on, each
  // once; from the middle of a GOP, from the next one.
  ASSERT_TRUE(source.set_speed(8));
  source.seek_to_ms(0);
  EXPECT_EQ(readAll(source), (std::vector<uint32_t>{0, 25, 50, 75, 100, 125, 150, 175, 200, 225}));
  source.seek_to_key_frame_ms(5500);
  EXPECT_EQ(readAll(source), (std::vector<uint32_t>{125, 150, 175, 200, 225}));
  source.seek_to_ms(5500);  // frame 137
  EXPECT_EQ(readAll(source), (std::vector<uint32_t>{150, 175, 200, 225}));
  struct From {
    uint32_t ms;
    uint32_t first;  // none: 250
  };
  for (const From& c : {From{5000, 125}, From{5001, 150}, From{5500, 150}, From{9000, 225},
                        From{9001, 250}, From{10000, 250}, From{20000, 250}}) {
    SCOPED_TRACE(c.ms);
    source.seek_to_frame_from_ms(c.ms);
    const auto frame = source.read_next();
    EXPECT_EQ(frame ? frame->index : 250u, c.first);
  }
  ASSERT_TRUE(source.set_speed(1));
  source.seek_to_ms(0);
  EXPECT_EQ(source.read_next()->index, 0u);
  ASSERT_TRUE(source.set_speed(32));  // raised in the middle of a GOP
  EXPECT_EQ(source.read_next()->index, 25u);

  // Backwards: the nearest key frame at or before the position, then on back.
  ASSERT_TRUE(source.set_speed(-2));
  source.seek_to_ms(3000);  // frame 75
  EXPECT_EQ(readAll(source), (std::vector<uint32_t>{75, 50, 25, 0}));
  source.seek_to_ms(0);
  EXPECT_EQ(readAll(source), (std::vector<uint32_t>{0}));

  ASSERT_TRUE(source.set_speed(1));
  source.seek_to_ms(1000);
  EXPECT_EQ(source.read_next_key_frame()->index, 25u);
  EXPECT_EQ(source.read_next_key_frame()->index, 50u);
  source.zelk_set_media_type(producer::only_audio);
  EXPECT_FALSE(source.read_next_key_frame());
}

// Gives picture `frame`'s index entry the size `size` (0xF0F0F0F0: past the
// end of the file).
void damagePicture(const std::string& path, int frame, uint32_t size) {
  std::string bytes = test_support::readFile(path);
  const size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  int seen = -1;
  for (size_t at = idx1 + 8; at + 16 <= bytes.size(); at += 16) {
    if (bytes.compare(at, 4, "00dc") != 0 || bytes.compare(at + 4, 4, "extr") == 0) continue;
    if (++seen == frame) {
      for (int i = 0; i < 4; ++i) bytes[at + 12 + i] = static_cast<char>(size >> (8 * i));
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      return;
    }
  }
  FAIL() << "no picture " << frame;
}

// A picture that cannot be read, or an empty one, is passed over, in every
// direction and at every speed, also in an MJPG recording under one frame a
// second (every frame a key frame, a second of frames less than one): the
// reading ends after the last frame, and each frame comes once.
TEST(MediaServer, AnUnreadablePictureIsPassedOverAtEverySpeed) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t codec;
    double seconds;  // of the 10 frames
    int keyEvery;
    double speed;
    std::vector<uint32_t> frames;
    uint32_t size = 0xF0F0F0F0;  // of picture 2's index entry
  };
  const Case cases[] = {
      {"MJPG at 0.5 fps", avi::kCodecMjpg, 20.0, 1, 1, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
      {"MJPG at 0.5 fps, fast", avi::kCodecMjpg, 20.0, 1, 8, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
      {"MJPG at 25 fps, fast: a second's step", avi::kCodecMjpg, 0.4, 1, 8, {0}},
      {"MJPG at 0.5 fps, back", avi::kCodecMjpg, 20.0, 1, -1, {9, 8, 7, 6, 5, 4, 3, 1, 0}},
      {"MJPG at 0.5 fps, empty", avi::kCodecMjpg, 20.0, 1, 1, {0, 1, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"H.264, no key frame after it", avi::kCodecH264, 0.4, 25, 1, {0, 1}},
      {"H.264, empty", avi::kCodecH264, 0.4, 25, 1, {0, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFile(dir, "u.avi", 10, c.seconds, c.codec, c.keyEvery);
    damagePicture(path, 2, c.size);
    MediaServer source;
    ASSERT_EQ(source.open(path), 0);
    ASSERT_TRUE(source.set_speed(c.speed));
    if (c.speed < 0) source.seek_to_ms(1000000);  // the last frame
    EXPECT_EQ(readAll(source), c.frames);
  }
}

// Sound figures no camera records (a sample rate of 2^31 - 1, beside a
// frame rate of one in 1000 s) are refused where the file is opened: it
// plays without sound, and a seek computes no sound position from them.
TEST(MediaServer, SoundFiguresNoCameraRecordsAreRefusedAtOpen) {
  TempDir dir;
  const std::string path = makeFile(dir, "s.avi", 10, 0.4, avi::kCodecH264, 1, true);
  std::string bytes = test_support::readFile(path);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  const size_t videoStrh = bytes.find("strh");
  const size_t audioStrf = bytes.find("strf", bytes.find("strh", videoStrh + 4));
  ASSERT_NE(audioStrf, std::string::npos);
  put32(videoStrh + 8 + 24, 1);                // rate: frames per second x 1000
  put32(audioStrf + 8 + 4, 0x7FFFFFFF);        // samples per second
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  MediaServer source;
  ASSERT_EQ(source.open(path), 0);
  EXPECT_EQ(source.description().audio.codec, audio::none);
  EXPECT_DOUBLE_EQ(source.description().video.fps, 0.001);
  source.seek_to_key_frame_ms(5000000);  // picture 5 of 10 over 10000 s
  EXPECT_EQ(source.position(), 5u);
  EXPECT_FALSE(source.read_next_audio());
  EXPECT_EQ(source.read_next()->index, 5u);
}

TEST(MediaServer, SpeedAndMediaTypeLimits) {
  MediaServer source;
  for (const double refused : {40.0, -32.5, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(source.set_speed(refused));
  }
  EXPECT_EQ(source.speed(), 1.0);
  EXPECT_TRUE(source.set_speed(-32));
  EXPECT_EQ(source.speed(), -32.0);
  EXPECT_EQ(source.zelk_set_media_type(2), 2);
  EXPECT_EQ(source.zelk_set_media_type(7), 2);
  EXPECT_TRUE(source.set_required_type_frames());
  EXPECT_EQ(source.set_media_server("10.0.0.1", 554), 554);
  EXPECT_THROW(source.set_media_server(nullptr, 1), std::invalid_argument);
}

TEST(MediaServer, FailedOpenLeavesNoFileOpen) {
  TempDir dir;
  const std::string path = makeFile(dir, "f.avi", 30, 1.2);
  MediaServer source;
  EXPECT_EQ(source.open(dir.file("missing.avi")), -1);
  EXPECT_FALSE(source.is_open());
  ASSERT_EQ(source.open(path), 0);
  EXPECT_EQ(source.open(path), -1);  // already open: refused, and closed
  EXPECT_FALSE(source.is_open());
  EXPECT_EQ(source.open(path), 0);
}

}  // namespace
