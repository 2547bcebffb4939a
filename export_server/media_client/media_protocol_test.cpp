/*
 * Checks the protocol layer alone: the exact bytes each request builder produces, the UTF-16 path
 * encoding, how file information layouts and frame types are read, and that every reply whose
 * fields or announced sizes run past its end throws ProtocolError. Messages come from the shared
 * test message helpers, sometimes with one field overwritten at its offset. The last test walks
 * AcknowledgeCounter through its 1 MiB threshold and its flush.
 */
#include "export_server/media_client/media_protocol.h"

#include <gtest/gtest.h>

#include "export_server/media_client/media_test_messages.h"

namespace media_client::protocol {
namespace {

using namespace media_client::test_messages;

std::string bytes(const Request& r) { return std::string(r.begin(), r.end()); }
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MediaRequests, ByteLayouts) {
  // Every fixed request starts with length 18 and the request word.
  const std::string head = le32(18) + le32(0x00010001);
  const struct {
    const char* name;
    Request request;
    std::string expected;
  } cases[] = {
      {"close", make_request(kClose, 0), head + "\x07\x06" + std::string(8, '\0')},
      {"resume", make_resume(50, 0x123456), head + "\x07\x04" + le32(50) + le32(0x123456)},
      {"speed truncated by the caller", make_speed(-2), head + "\x07\x05" + le64(uint64_t(-2))},
      {"seek with flag", make_seek(5'000'000, true),
       head + "\x07\x07" + le64(5'000'000 | 0x8000000000000000ull)},
      {"seek drops bit 63 of the position", make_seek(0xFFFFFFFFFFFFFFFFull, false),
       head + "\x07\x07" + le64(0x7FFFFFFFFFFFFFFFull)},
      {"1007 puts the second argument first", make_command_1007(7, 9),
       head + "\x07\x10" + le32(9) + le32(7)},
      {"acknowledgement", make_acknowledge(0x100004), head + "\x07\x64" + le32(0x100004) + le32(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes(c.request), c.expected);
  }
}

TEST(MediaRequests, OpenAndQueryHeaders) {
  const std::string path = encode_path(L"D:\\rec\\\u00e9\U0001F600.avi");
  // 12 BMP characters and one surrogate pair, then the 16-bit zero.
  EXPECT_EQ(path.size(), 2u * 14 + 2);
  EXPECT_EQ(path.substr(0, 4), std::string("D\0:\0", 4));
  // Unit 7 starts at byte 14: é is 0xE9, then a zero high byte.
  EXPECT_EQ(path.substr(14, 2), std::string("\xe9\0", 2));
  EXPECT_EQ(path.substr(16, 4), std::string("\x3d\xd8\x00\xde", 4));
  EXPECT_EQ(path.substr(path.size() - 2), std::string("\0\0", 2));
  const auto open = make_open_header(14);
  // 14 units give 12 + 28 = 40.
  EXPECT_EQ(std::string(open.begin(), open.end()), le32(12 + 28) + le32(0x00010001) + "\x07\x01");
  const auto query = make_query_header(5);
  EXPECT_EQ(std::string(query.begin(), query.end()), le32(19) + le32(1) + "\x07\xC8" + le32(5));
}

TEST(MediaReplies, FileInformationLayouts) {
  FileInfo f;
  Result r = read_file_info(u8(fileInfo(f)), fileInfo(f).size());
  EXPECT_EQ(r.duration, boost::posix_time::milliseconds(12345));
  EXPECT_EQ(r.video.width, 320);
  EXPECT_EQ(r.video.codec, 3);
  EXPECT_EQ(r.video.fps, 25.0);
  EXPECT_EQ(r.video.frame_quantity, 250u);
  EXPECT_EQ(std::string(r.video.codec_data.begin(), r.video.codec_data.end()), f.codec_data);
  EXPECT_EQ(r.audio.codec, -1);

  f.layout = 1;
  std::string m = fileInfo(f);
  // A message exactly 61 bytes plus the codec data selects the short audio block, which has no
  // channel field, so the count is 1.
  ASSERT_EQ(m.size(), 61 + f.codec_data.size());
  r = read_file_info(u8(m), m.size());
  EXPECT_EQ(r.audio.channel_quantity, 1);
  EXPECT_EQ(r.audio.codec, 4);
  EXPECT_EQ(r.audio.bits_per_sample, 16);
  EXPECT_EQ(r.audio.sampling_frequency, 48000);
  EXPECT_EQ(r.audio.frame_quantity, 470u);

  f.long_audio = true;
  m = fileInfo(f);
  r = read_file_info(u8(m), m.size());
  EXPECT_EQ(r.audio.channel_quantity, 2);
  EXPECT_EQ(r.audio.codec, 4);
  EXPECT_EQ(r.audio.sampling_frequency, 48000);
  EXPECT_EQ(r.video.codec_data.size(), f.codec_data.size());

  // Layout 5 is neither 0 nor 1, so every field keeps its default.
  f.layout = 5;
  m = fileInfo(f);
  r = read_file_info(u8(m), m.size());
  EXPECT_EQ(r.video.width, 0);
  EXPECT_EQ(r.duration, boost::posix_time::time_duration(0, 0, 0));
}

TEST(MediaReplies, InsaneDurationIsZero) {
  FileInfo f;
  // -1 is negative, 1e300 s is far over the bound, and NaN is not finite; all three give 0.
  for (double seconds : {-1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    f.seconds = seconds;
    const std::string m = fileInfo(f);
    EXPECT_EQ(read_file_info(u8(m), m.size()).duration, boost::posix_time::time_duration(0, 0, 0));
  }
}

// Every reply whose fields or announced sizes reach past its end is refused.
TEST(MediaReplies, MalformedSizesAreRefused) {
  FileInfo withAudio;
  withAudio.layout = 1;
  withAudio.long_audio = true;
  const std::string info = fileInfo(FileInfo{});
  const std::string video = videoFrame(40000, "frame", 1);
  const std::string video2 = videoFrame2(40000, "frame", 0);
  const std::string audio = audioFrame(40000, "aac");
  struct Case {
    const char* name;
    std::string message;
    bool fileInfo;
  };
  std::string bigCodecData = info;
  // Offset 41 is the codec data size; 0xFFFFFFF0 reaches far past the message end.
  bigCodecData.replace(41, 4, le32(0xFFFFFFF0));
  std::string bigFrame = video;
  // A size of 6 for the five bytes of "frame" is one past the end.
  bigFrame.replace(13, 4, le32(6));
  std::string hugeFrame = video;
  hugeFrame.replace(13, 4, le32(0xFFFFFFFF));
  std::string bigFrame2 = video2;
  // In the 0x02 form the size is at offset 9, not 13.
  bigFrame2.replace(9, 4, le32(100));
  std::string bigAudio = audio;
  bigAudio.replace(13, 4, le32(4));
  const Case cases[] = {
      {"header cut", info.substr(0, 8), true},
      {"file information cut before the codec data length", info.substr(0, 44), true},
      {"codec data length past the end", bigCodecData, true},
      {"codec data one byte short", info.substr(0, info.size() - 1), true},
      {"long audio block cut", fileInfo(withAudio).substr(0, 63), true},
      {"video frame header cut", video.substr(0, 21), false},
      {"video frame size one past the end", bigFrame, false},
      {"video frame size near 4 GiB", hugeFrame, false},
      {"second form size past the end", bigFrame2, false},
      {"audio size past the end", bigAudio, false},
      {"not a frame", endOfFile(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fileInfo) {
      EXPECT_THROW(read_file_info(u8(c.message), c.message.size()), ProtocolError);
    } else {
      EXPECT_THROW(read_frame(u8(c.message), c.message.size()), ProtocolError);
    }
  }
  // An error reply needs 14 bytes; 13 is one short.
  EXPECT_THROW(read_error(u8(errorReply(5, 1)), 13), ProtocolError);
  // The answer announces 10 text bytes but carries 5.
  std::string query = reply(0x20, le32(10) + "????" + "short");
  EXPECT_THROW(read_query_answer(u8(query), query.size()), ProtocolError);
}

TEST(MediaReplies, Frames) {
  std::string m = videoFrame(1234, "abc", 1);
  FrameReply f = read_frame(u8(m), m.size());
  EXPECT_EQ(f.kind, 1);
  EXPECT_EQ(f.time_us, 1234u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.size), "abc");
  EXPECT_TRUE(f.counted);
  m = videoFrame(1, "", 0, false);
  EXPECT_FALSE(read_frame(u8(m), m.size()).counted);
  m = videoFrame2(99, "xy", 1);
  f = read_frame(u8(m), m.size());
  EXPECT_EQ(f.time_us, 99u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.size), "xy");
  m = audioFrame(7, "aac");
  f = read_frame(u8(m), m.size());
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.size, 3u);
  m = errorReply(6, 0xFFFFFFFF);
  EXPECT_EQ(read_error(u8(m), m.size()).code, 6);
  EXPECT_EQ(read_error(u8(m), m.size()).detail, 0xFFFFFFFFu);
  EXPECT_STREQ(error_name(10), "internal error server");
  EXPECT_STREQ(error_name(2), "");
}

TEST(MediaAcknowledge, OncePerMebibyteWithTheExactTotal) {
  AcknowledgeCounter c;
  EXPECT_FALSE(c.add(0));  // nothing pending: a flush sends nothing
  EXPECT_FALSE(c.add(1 << 19));
  EXPECT_FALSE(c.add((1 << 19) - 4));
  // 2^19 + (2^19 - 4) + 8 reaches 2^20 + 4, and the whole total is returned at once.
  EXPECT_EQ(c.add(8), std::optional<uint32_t>((1 << 20) + 4));
  EXPECT_EQ(c.pending(), 0u);
  EXPECT_FALSE(c.add(100));
  // A size of 0 flushes the 100 pending bytes even below the threshold.
  EXPECT_EQ(c.add(0), std::optional<uint32_t>(100));
  EXPECT_FALSE(c.add(5));
  EXPECT_EQ(c.take(), 5u);
  EXPECT_EQ(c.take(), 0u);
}

}  // namespace
}  // namespace media_client::protocol
