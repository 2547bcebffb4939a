/*
 * Pins the exact text form of the media description records and the codec name tables. The cases
 * cover the full output of a default Result, chosen fields of a filled one, the streams list
 * replacing the video block, the open result text for each status, and copies of a Result owning
 * their own buffers.
 */
#include "export_server/media_types/media_info.h"

#include <gtest/gtest.h>

namespace media_client {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;

TEST(CodecNames, TablesAndUnknownNumbers) {
  const struct {
    int32_t number;
    const char* video;
    const char* audio;
  } cases[] = {
      {-1, "", ""},        {0, "", "pcm"},          {1, "jpeg", "g711u"}, {2, "mpeg", "g711a"},
      {3, "h264", "g726"}, {4, "h265", "aac"},      {5, "", ""},          {9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(video::codec_name(c.number), c.video);
    EXPECT_EQ(audio::codec_name(c.number), c.audio);
  }
}

TEST(MediaInfoText, FreshRecordPrintsEveryDefault) {
  const Result fresh;
  // Audio defaults to -1 rather than 0, so the fresh text shows "(-1)" for audio and "(0)" for
  // video.
  EXPECT_EQ(fresh.audio.codec, -1);
  EXPECT_EQ(to_string(fresh),
            "\nsource duration: 00:00:00\n"
            "video info: \n"
            "  id: 0\n  duration: 00:00:00\n  codec:  (0)\n  resolution(w x h): 0 x 0\n"
            "  edata: 0\n  fps: 0\n  frame quantity: 0\n  time base: 0\n"
            "  max_size_of_frame: 0\n  max_size_of_gop: 0\n  gop: 0\n  ranges: 0\n"
            "[\nempty\n]\n"
            "audio info: \n"
            "  codec:  (-1)\n  sampling frequency: 0\n  bits per sample: 0\n"
            "  channel quantity: 0\n  frame quantity: 0\n  time base: 0\n  id: 0\n"
            "  ranges: 0\n[\nempty\n]\n");
}

TEST(MediaInfoText, FilledRecordShowsSizesNoAudioDuration) {
  Result r;
  r.duration = milliseconds(12345);
  r.video.codec = 9;
  r.video.width = 320;
  r.video.height = 240;
  r.video.fps = 12.5;
  // Only the byte count may appear; the search for "AAAA" below shows the bytes themselves are
  // never printed.
  r.video.codec_data.assign(35, 0x41);
  r.video.id = 65;  // printed as a number, not as 'A'
  r.audio.codec = audio::aac;
  // 98765 ms would print as 00:01:38.765; the search below proves the audio block leaves its
  // duration out.
  r.audio.duration = milliseconds(98765);
  RangeInfo range;
  range.first = 1;
  range.last = 250;
  range.begin = microseconds(0);
  // 10'000'500 microseconds prints as 00:00:10.000500, six fraction digits.
  range.end = microseconds(10'000'500);
  r.audio.ranges = {range, range};

  const std::string text = to_string(r);
  EXPECT_NE(text.find("source duration: 00:00:12.345000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  codec:  (9)\n"), std::string::npos);
  EXPECT_NE(text.find("  resolution(w x h): 320 x 240\n"), std::string::npos);
  EXPECT_NE(text.find("  edata: 35\n"), std::string::npos);
  EXPECT_EQ(text.find("AAAA"), std::string::npos);
  EXPECT_NE(text.find("  fps: 12.5\n"), std::string::npos);
  EXPECT_NE(text.find("  id: 65\n"), std::string::npos);
  EXPECT_NE(text.find("  codec: aac (4)\n"), std::string::npos);
  EXPECT_EQ(text.find("00:01:38.765"), std::string::npos) << "audio duration printed";
  EXPECT_NE(text.find("  ranges: 2\n[\n    [ 1, 250 | 00:00:00, 00:00:10.000500 ],\n"
                      "    [ 1, 250 | 00:00:00, 00:00:10.000500 ]\n]\n"),
            std::string::npos)
      << text;
}

TEST(MediaInfoText, FurtherStreamsReplaceTheVideoBlock) {
  Result r;
  r.streams.resize(2);
  r.streams[1].width = 640;
  const std::string text = to_string(r);
  EXPECT_EQ(text.find("video info: "), std::string::npos);
  EXPECT_NE(text.find("streams:[\n  id: 0\n"), std::string::npos) << text;
  // Stream items are separated by ",\n" with no indent, so the first stream's empty range list
  // runs straight into the second stream's id line.
  EXPECT_NE(text.find("[\nempty\n],\n  id: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("640 x 0"), std::string::npos);
  // The last stream's range list closes, then kStreamList's "\n]\n", then the audio block.
  EXPECT_NE(text.find("[\nempty\n]\n]\naudio info: \n"), std::string::npos) << text;
}

TEST(MediaInfoText, OpenResultByStatus) {
  Result r;
  EXPECT_EQ(open_result_text(r), to_string(r));
  r.status = 1;
  r.error = 3;
  EXPECT_EQ(open_result_text(r), "server_not_found");
  r.status = 2;
  EXPECT_EQ(open_result_text(r), "file_not_foun");
  // A status outside the enum, here 7, reports the error field and not the status.
  r.status = 7;
  r.error = -12;
  EXPECT_EQ(open_result_text(r), "an unknown error( -12 )");
}

TEST(MediaInfo, CopiesAreDeep) {
  Result a;
  a.video.codec_data = {1, 2, 3};
  a.video.ranges.resize(1);
  a.video.ranges[0].extra[3] = 7;
  Result b = a;
  a.video.codec_data[0] = 9;
  a.video.ranges[0].extra[3] = 0;
  EXPECT_EQ(b.video.codec_data[0], 1);
  EXPECT_EQ(b.video.ranges[0].extra[3], 7);
}

}  // namespace
}  // namespace media_client
