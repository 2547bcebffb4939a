/*
 * Tests CMJPGAVIWriter by writing files into a temporary directory and reading them back at fixed
 * offsets of the layout. Where sample media are used, it also checks that ffprobe and GStreamer's
 * avidemux accept the result. FileImage does the byte reads, and writeVideo feeds the codec data
 * and then the frames. The failure cases check both the answer and the thread's last error,
 * presetting the error so that a call which leaves it alone would show.
 */
#include "playback/avi/avi_writer.h"

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/system_error.h"
#include "platform/text.h"
#include "playback/build_commit.h"
#include "tests/support/media_samples.h"

using namespace avi;
using test_support::TempDir;

namespace {

// One second in the writer's 100-ns ticks; frame times are built from it.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kBase = 638000000000000000;  // some day, in 100-ns ticks

const avi_video_params kH264 = {320, 240, 25, kCodecH264};
const avi_audio_params kNoAudio = {0, 0, 0, 0};

// Holds the whole written file in memory; the offsets given to u32, u16 and text are absolute file
// positions.
struct FileImage {
  std::string bytes;
  explicit FileImage(const std::string& path) : bytes(test_support::readFile(path)) {}
  uint32_t u32(size_t at) const { return readU32(reinterpret_cast<const uint8_t*>(&bytes[at])); }
  uint16_t u16(size_t at) const { return readU16(reinterpret_cast<const uint8_t*>(&bytes[at])); }
  std::string text(size_t at, size_t n = 4) const { return bytes.substr(at, n); }
  // idx1 entry i: {id, flags, offset, size}
  IndexEntry entry(size_t i) const {
    // 4344 holds the movi LIST size and 4348 its "movi" tag, so idx1 begins at 4348 plus that
    // size; the 8 skips idx1's id and size, and each entry takes 16 bytes.
    const size_t idx1 = 4348 + u32(4344);
    return IndexEntry::parse(reinterpret_cast<const uint8_t*>(&bytes[idx1 + 8 + 16 * i]));
  }
};

// Answers ffprobe's output for one stream as key=value lines; -count_packets is what makes
// nb_read_packets available.
std::string probe(const std::string& path, const std::string& stream, const std::string& entries) {
  return test_support::runCommand("ffprobe -v error -count_packets -select_streams " + stream +
                                  " -show_entries stream=" + entries +
                                  " -of default=noprint_wrappers=1 " + path);
}

// Writes the codec data and the frames of the sample, frame i at base + i/fps.
void writeVideo(CMJPGAVIWriter& writer, const test_support::H264Sample& sample) {
  // The codec data goes first, at time 0, followed by addCodecDataChunk and only then the frames;
  // a failed ASSERT here returns from this helper only, not from the calling test.
  ASSERT_GT(writer.writeVideoChunk(sample.parameterSets.data(),
                                   static_cast<uint32_t>(sample.parameterSets.size()), 0,
                                   CMJPGAVIWriter::kCodecData),
            0u);
  writer.addCodecDataChunk();
  for (size_t i = 0; i < sample.frames.size(); ++i) {
    const auto& f = sample.frames[i];
    // Frame i is stamped kBase + i × kSecond / 25, so at 25 fps frame 25 lands exactly one second
    // after frame 0.
    ASSERT_GT(writer.writeVideoChunk(f.data.data(), static_cast<uint32_t>(f.data.size()),
                                     kBase + static_cast<int64_t>(i) * kSecond / 25,
                                     f.key ? CMJPGAVIWriter::kKeyFrame : CMJPGAVIWriter::kFrame),
              0u);
  }
}

TEST(AviWriter, VideoOnlyFileHasTheFixedLayoutAndProbesAsH264) {
  TempDir dir;
  const auto sample = test_support::makeH264(dir, 4.0);
  ASSERT_EQ(sample.frames.size(), 100u);
  const std::string path = dir.file("video.avi");
  CMJPGAVIWriter writer;
  ASSERT_EQ(writer.create(platform::utf8ToWide(path), kH264, kNoAudio), 0);
  writeVideo(writer, sample);
  ASSERT_EQ(writer.close(), 0u);

  const FileImage f(path);
  EXPECT_EQ(f.text(0), "RIFF");
  // The RIFF size excludes the 8 bytes of the RIFF id and the size field itself.
  EXPECT_EQ(f.u32(4), f.bytes.size() - 8);
  EXPECT_EQ(f.u32(16), 4320u);     // hdrl
  EXPECT_EQ(f.u32(44), 0x830u);    // flags
  EXPECT_EQ(f.u32(48), 101u);      // total frames, codec data included
  EXPECT_EQ(f.u32(56), 1u);        // streams
  EXPECT_EQ(f.u32(92), 4244u);     // video strl
  EXPECT_EQ(f.text(112), "H264");  // handler
  EXPECT_EQ(f.u32(140), 101u);     // length
  // JUNK at 212 fills the header area up to 4340; its first 40 bytes, after its 8-byte header,
  // carry the build commit.
  EXPECT_EQ(f.text(212), "JUNK");
  EXPECT_EQ(f.u32(216), 4120u);
  EXPECT_EQ(f.text(220, 40), playback::buildCommit());
  EXPECT_EQ(f.text(4340), "LIST");
  EXPECT_EQ(f.text(4348), "movi");
  // Index offsets count from the "movi" tag at 4348, so offset 4 is the chunk right after the tag,
  // at 4352, which is the codec data chunk.
  const IndexEntry first = f.entry(0);
  EXPECT_EQ(first.offset, 4u);
  EXPECT_EQ(first.flags, kIndexCodecData);
  EXPECT_EQ(f.entry(1).flags, kIndexKeyFrame);
  EXPECT_EQ(f.entry(2).flags, 0u);
  EXPECT_EQ(f.text(4348 + first.offset), "00dc");

  // The expected 101 packets include the codec data chunk along with the 100 frames.
  EXPECT_EQ(probe(path, "v:0", "codec_name,width,height,nb_read_packets"),
            "codec_name=h264\nwidth=320\nheight=240\nnb_read_packets=101\n");
  // status is the exit status of the pipeline, which must demux and parse the whole file through
  // h264parse.
  int status = -1;
  test_support::runCommand("gst-launch-1.0 -q filesrc location=" + path +
                               " ! avidemux ! h264parse ! fakesink 2>&1",
                           &status);
  EXPECT_EQ(status, 0) << "avidemux refused the file";
}

TEST(AviWriter, MeasuredRateCountsFramesOverTheSpan) {
  TempDir dir;
  const std::string path = dir.file("rate.avi");
  CMJPGAVIWriter writer;
  ASSERT_EQ(writer.create(platform::utf8ToWide(path), kH264, kNoAudio), 0);
  const uint8_t frame[5] = {0, 0, 1, 0x65, 0x88};
  ASSERT_GT(writer.writeVideoChunk(frame, 5, 0, CMJPGAVIWriter::kCodecData), 0u);
  writer.addCodecDataChunk();
  // Frame times step by 10/249 s, so frame 0 and frame 249 are exactly 10 s apart; 250 frames over
  // that span give the 25000 expected below. i % 25 == 0 converts to kind 1, which makes every
  // 25th frame a key frame.
  for (int i = 0; i < 250; ++i) {
    ASSERT_GT(writer.writeVideoChunk(frame, 5, kBase + i * 10 * kSecond / 249, i % 25 == 0), 0u);
  }
  ASSERT_EQ(writer.close(), 0u);
  const FileImage f(path);
  EXPECT_EQ(f.u32(132), 25000u);  // strh rate
  // 250 frames plus the codec data chunk.
  EXPECT_EQ(f.u32(48), 251u);
  // Every chunk is 5 bytes, so at 25 frames per second the maximum is 5 × 25 = 125 bytes per
  // second.
  EXPECT_EQ(f.u32(36), 5u * 25000 / 1000);  // max bytes per second
}

TEST(AviWriter, AacAt48kHzOverTenSecondsDescribesTheAudioStream) {
  TempDir dir;
  const auto video = test_support::makeH264(dir, 10.04);
  const auto audio = test_support::makeAac(dir, 10.0, 48000);
  ASSERT_EQ(video.frames.size(), 251u);
  ASSERT_GT(audio.size(), 400u);
  const std::string path = dir.file("aac.avi");
  CMJPGAVIWriter writer;
  // With these audio params the audio stream is written; the same params at 44100 Hz disable it
  // (see UnsupportedAacRateDisablesAudioWrites).
  ASSERT_EQ(writer.create(platform::utf8ToWide(path), kH264, {255, 16, 48000, 64000}), 0);
  writeVideo(writer, video);  // 251 frames: exactly 10 s from first to last
  for (const auto& a : audio) {
    ASSERT_GT(writer.writeAudioChunk(a.data(), static_cast<uint32_t>(a.size())), 0u);
  }
  ASSERT_EQ(writer.close(), 0u);

  const FileImage f(path);
  // The audio strl starts at A; the offsets below are relative to it.
  const size_t A = 4238 - 2;
  EXPECT_EQ(f.u32(56), 2u);
  // Adding the 96-byte audio LIST (104 bytes with its own header) shrinks JUNK from 4120 to 4016
  // and the video strl from 4244 to 4140 by the same 104. As a result hdrl stays at 4320 and movi
  // still starts at 4340.
  EXPECT_EQ(f.u32(216), 4016u);  // JUNK
  EXPECT_EQ(f.u32(92), 4140u);   // video strl
  EXPECT_EQ(f.u32(16), 4320u);
  EXPECT_EQ(f.text(A), "LIST");
  EXPECT_EQ(f.u32(A + 4), 96u);
  EXPECT_EQ(f.text(A + 20), "auds");
  EXPECT_EQ(f.u32(A + 40), 8u);    // scale
  // 375 / 8 = 46.875 chunks per second; over the 10 s this gives 468.75, which is stored as 468.
  EXPECT_EQ(f.u32(A + 44), 375u);  // rate
  EXPECT_EQ(f.u32(A + 52), 468u);  // length
  // The strf size of 20 includes the 2 bytes that cb at A + 100 counts, which are the bytes read
  // at A + 102.
  EXPECT_EQ(f.u32(A + 80), 20u);   // strf size
  EXPECT_EQ(f.u16(A + 84), 255u);
  EXPECT_EQ(f.u16(A + 100), 2u);  // cb
  EXPECT_EQ(f.text(A + 102, 2), "\x11\x88");
  EXPECT_EQ(f.text(4340), "LIST");
  EXPECT_EQ(probe(path, "a:0", "codec_name,sample_rate,channels,nb_read_packets"),
            "codec_name=aac\nsample_rate=48000\nchannels=1\nnb_read_packets=" +
                std::to_string(audio.size()) + "\n");
}

TEST(AviWriter, OddChunkIsPaddedAndItsEntryKeepsTheOddSize) {
  TempDir dir;
  const std::string path = dir.file("odd.avi");
  CMJPGAVIWriter writer;
  ASSERT_EQ(writer.create(platform::utf8ToWide(path), kH264, kNoAudio), 0);
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_GT(writer.writeVideoChunk(data, 3, kBase, CMJPGAVIWriter::kKeyFrame), 0u);
  ASSERT_GT(writer.writeVideoChunk(data, 4, kBase + kSecond, CMJPGAVIWriter::kFrame), 0u);
  ASSERT_EQ(writer.close(), 0u);
  const FileImage f(path);
  EXPECT_EQ(f.entry(0).size, 3u);
  // The first chunk sits at 4; adding its 8-byte header and its 3 bytes padded to 4 gives 16 for
  // the second.
  EXPECT_EQ(f.entry(1).offset, 4u + 8 + 4);
  // 4352 is the first chunk, 8 is its header and 3 points at the pad byte that follows the odd
  // data.
  EXPECT_EQ(f.bytes[4352 + 8 + 3], '\0');
  // The "movi" tag (4 bytes) plus two chunks of 12 bytes each (8 header + 4 data).
  EXPECT_EQ(f.u32(4344), 4u + 12 + 12);  // movi size
}

TEST(AviWriter, ProjectedSizeIsRiffSizePlusTheIndexToBe) {
  TempDir dir;
  CMJPGAVIWriter writer;
  ASSERT_EQ(writer.create(platform::utf8ToWide(dir.file("p.avi")), kH264, kNoAudio), 0);
  const uint8_t data[10] = {};
  // Each 10-byte chunk adds 18 to the first term (8-byte header plus data) and 16 to the second
  // term.
  EXPECT_EQ(writer.writeVideoChunk(data, 10, kBase, 1), 216u + 18 + 16 * 2);
  EXPECT_EQ(writer.writeVideoChunk(data, 10, kBase, 0), 216u + 36 + 16 * 3);
  EXPECT_EQ(writer.close(), 0u);
}

TEST(AviWriter, FailuresAnswerZeroWithTheirLastError) {
  TempDir dir;
  CMJPGAVIWriter writer;
  const uint8_t data[4] = {};
  struct Case {
    const char* name;
    std::function<uint64_t()> call;
    uint64_t answer;
    uint32_t error;
  };
  // With no file open, both writes answer 0 and set last error 6, while close answers 6 itself and
  // leaves the last error at 0.
  const std::vector<Case> idle = {
      {"video without file", [&] { return writer.writeVideoChunk(data, 4, 1, 0); }, 0, 6},
      {"audio without file", [&] { return writer.writeAudioChunk(data, 4); }, 0, 6},
      {"close without file", [&] { return uint64_t(writer.close()); }, 6, 0},
  };
  for (const Case& c : idle) {
    SCOPED_TRACE(c.name);
    platform::setLastError(0);
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(platform::lastError(), c.error);
  }
  // A path inside a missing directory makes create fail with -1.
  EXPECT_EQ(writer.create(platform::utf8ToWide(dir.file("none/x.avi")), kH264, kNoAudio), -1);

  ASSERT_EQ(writer.create(platform::utf8ToWide(dir.file("f.avi")), kH264, kNoAudio), 0);
  // With a file open, an empty or null frame answers 0 with error 160. Audio, disabled by
  // kNoAudio, answers 0 and turns the preset 99 into 0, so this refusal also sets the last error.
  const std::vector<Case> open = {
      {"empty video frame", [&] { return writer.writeVideoChunk(data, 0, 1, 0); }, 0, 160},
      {"null video frame", [&] { return writer.writeVideoChunk(nullptr, 4, 1, 0); }, 0, 160},
      {"audio disabled", [&] { return writer.writeAudioChunk(data, 4); }, 0, 0},
  };
  for (const Case& c : open) {
    SCOPED_TRACE(c.name);
    platform::setLastError(99);
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(platform::lastError(), c.error);
  }
  writer.close();
}

TEST(AviWriter, UnsupportedAacRateDisablesAudioWrites) {
  TempDir dir;
  CMJPGAVIWriter writer;
  ASSERT_EQ(writer.create(platform::utf8ToWide(dir.file("a.avi")), kH264, {255, 16, 44100, 64000}),
            0);
  const uint8_t data[4] = {};
  // Both writes answer 0, so the refusal is not limited to the first call.
  EXPECT_EQ(writer.writeAudioChunk(data, 4), 0u);
  EXPECT_EQ(writer.writeAudioChunk(data, 4), 0u);
  writer.close();
}

// The destructor frees memory only, so leaving scope abandons the file as create and the buffered
// write left it: pre-sized to 45 MiB, with frame counts still 0 at 48 and 140.
TEST(AviWriter, UnclosedFileKeepsProvisionalHeaders) {
  TempDir dir;
  const std::string path = dir.file("open.avi");
  {
    CMJPGAVIWriter writer;
    ASSERT_EQ(writer.create(platform::utf8ToWide(path), kH264, kNoAudio), 0);
    const uint8_t data[4] = {};
    ASSERT_GT(writer.writeVideoChunk(data, 4, kBase, 1), 0u);
  }
  const FileImage f(path);
  EXPECT_EQ(f.bytes.size(), 45u * 1024 * 1024);
  EXPECT_EQ(f.u32(48), 0u);
  EXPECT_EQ(f.u32(140), 0u);
}

}  // namespace
