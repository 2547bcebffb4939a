/*
 * Checks makeRecording against outside readers: a two-second recording with 16 kHz sound must have
 * the frame counts ffprobe reports, play through a GStreamer avidemux pipeline, and leave no work
 * folder behind, while a bad picture size must throw and leave the folder empty.
 */
#include "tests/recordings/recording_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/media_samples.h"
#include "tests/support/test_support.h"

namespace recordings {
namespace {

using test_support::runCommand;

// The fixture's recordings are valid AVI files for ffprobe and GStreamer.
TEST(RecordingFixture, WritesRecordingsThatFfprobeAndAvidemuxRead) {
  test_support::TempDir dir;
  const std::string file = dir.file("rec.avi");
  RecordingOptions options;
  options.seconds = 2;
  options.audio_rate = 16000;
  const RecordingFacts facts = makeRecording(file, options);
  // 2 s at the default 25 frames a second gives 50 pictures; with gop 0 there is one key frame a
  // second, so 2.
  EXPECT_EQ(facts.video_frames, 50u);
  EXPECT_EQ(facts.key_frames, 2u);
  // An AAC-LC frame of 1024 samples lasts 64 ms at 16 kHz, so 2 s holds about 31.
  EXPECT_GT(facts.audio_frames, 30u);

  // The codec-data chunk counts as one more video packet.
  EXPECT_EQ(runCommand("ffprobe -v error -count_packets -show_entries "
                       "stream=codec_name,width,height,nb_read_packets -of csv=p=0 " + file),
            "h264,320,240,51\naac," + std::to_string(facts.audio_frames) + "\n");
  int status = -1;
  runCommand("gst-launch-1.0 -q filesrc location=" + file +
                 " ! avidemux name=d d.video_0 ! queue ! fakesink d.audio_0 ! queue ! fakesink 2>&1",
             &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(file + ".work"));
}

TEST(RecordingFixture, BadSizeIsRefused) {
  test_support::TempDir dir;
  RecordingOptions options;
  options.seconds = 0.2;
  options.size = "wide";
  EXPECT_THROW(makeRecording(dir.file("x.avi"), options), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace recordings
