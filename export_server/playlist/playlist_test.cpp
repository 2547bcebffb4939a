/*
 * Tests Playlist in two ways. The first is the item arithmetic that init derives from a request's
 * ranges and span: per item a skip, a duration and an offset, plus the total in seconds. The
 * second is whole runs (init, then start, then run), against no ranges or against a scripted peer
 * on the loopback that stands in for the media server. All times fall on one fixed day, so a case
 * states only the clock time. The scripted case checks both the requests the playlist sends and
 * the times at which frames reach the callbacks.
 */
#include "export_server/playlist/playlist.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <future>
#include <sstream>

#include "export_server/media_client/media_test_messages.h"
#include "tests/support/loopback_peer.h"

namespace media {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

ptime at(const std::string& time) { return time_from_string("2026-12-12 " + time); }

api::v1::Range range(const std::string& begin, const std::string& end, const std::string& file) {
  return api::v1::Range{at(begin), at(end), file};
}

PlaylistRequest request(std::vector<api::v1::Range> ranges, const std::string& begin,
                        const std::string& end) {
  PlaylistRequest r;
  r.archive.ip = "127.0.0.1";
  r.archive.port = 1;
  r.archive.ranges = std::move(ranges);
  // An empty time leaves the bound as a default ptime; the "span without times" case expects that
  // to play every range whole.
  r.begin = begin.empty() ? ptime() : at(begin);
  r.end = end.empty() ? ptime() : at(end);
  return r;
}

struct ItemCase {
  const char* name;
  PlaylistRequest request;
  std::vector<std::array<int64_t, 3>> items;  // skip, duration, offset
  int64_t total_seconds;
};

TEST(PlaylistItems, ArithmeticTable) {
  const auto r1 = range("10:00:00", "10:01:00", "a.avi");
  const auto r2 = range("10:01:00", "10:02:00", "b.avi");
  const auto r3 = range("10:05:00", "10:06:00", "c.avi");
  // Duration is measured from the range's start, not from the skip. In "span inside one range",
  // skip is 10250 and duration is 50000, so 39750 ms are played, and the total is the whole
  // seconds of that, 39. A range wholly before the span is kept with skip equal to duration, so
  // nothing of it is played. A range after the span's end is kept with duration 0.
  const ItemCase cases[] = {
      {"span inside one range", request({r1}, "10:00:10.250", "10:00:50"), {{10250, 50000, 0}}, 39},
      {"ranges inside the span", request({r1, r2, r3}, "09:00:00", "11:00:00"),
       {{0, 60000, 0}, {0, 60000, 60000}, {0, 60000, 120000}}, 180},
      {"span starting on a boundary", request({r1, r2}, "10:01:00", "10:01:30"),
       {{60000, 60000, 0}, {0, 30000, 0}}, 30},
      {"span starting before the first range", request({r1, r2}, "09:59:00", "10:01:10"),
       {{0, 60000, 0}, {0, 10000, 60000}}, 70},
      {"span starting inside a gap", request({r1, r2, r3}, "10:03:00", "10:05:30"),
       {{60000, 60000, 0}, {60000, 60000, 0}, {0, 30000, 0}}, 30},
      {"span ending inside a gap", request({r2, r3}, "10:01:30", "10:03:00"),
       {{30000, 60000, 0}, {0, 0, 30000}}, 30},
      {"span shorter than a second", request({r1}, "10:00:01", "10:00:01.900"), {{1000, 1900, 0}}, 0},
      {"span without times plays everything", request({r1, r2}, "", ""),
       {{0, 60000, 0}, {0, 60000, 60000}}, 120},
      {"no ranges", request({}, "10:00:00", "10:01:00"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Playlist p;
    p.init(c.request);
    ASSERT_EQ(p.items().size(), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p.items()[i].skip_ms, c.items[i][0]);
      EXPECT_EQ(p.items()[i].duration_ms, c.items[i][1]);
      EXPECT_EQ(p.items()[i].offset_ms, c.items[i][2]);
    }
    // The total is truncated to whole seconds: the 900 ms of "span shorter than a second" give 0.
    EXPECT_EQ(p.total_duration(), c.total_seconds);
  }
}

TEST(PlaylistItems, OverlappingRangeIsCutAndLogged) {
  Playlist p;
  std::vector<std::string> lines;
  p.callbacks.on_log = [&](int level, const std::string& tag, const std::string& text) {
    if (level == 3 && tag == "playlist") lines.push_back(text);
  };
  // Range a ends 10 s after b starts, so a is cut back to b's start. Range c only touches b, so it
  // is neither cut nor logged, and exactly one level-3 line is expected.
  p.init(request({range("10:00:00", "10:01:00", "a"), range("10:00:50", "10:02:00", "b"),
                  range("10:02:00", "10:03:00", "c")},
                 "09:00:00", "11:00:00"));
  ASSERT_EQ(p.items().size(), 3u);
  EXPECT_EQ(p.items()[0].end, at("10:00:50"));
  EXPECT_EQ(p.items()[0].duration_ms, 50000);
  EXPECT_EQ(p.items()[1].offset_ms, 50000);
  EXPECT_EQ(p.items()[2].file, "c");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ 2026-Dec-12 10:00:00, 2026-Dec-12 10:01:00 ]: a! and "
            "[ 2026-Dec-12 10:00:50, 2026-Dec-12 10:02:00 ]: b!, => first event will reduced on "
            "00:00:10");
}

// Even with nothing to play, a run resumes once and then reports the end once.
TEST(PlaylistItems, NoRangesReachesTheEnd) {
  Playlist p;
  int ends = 0, resumed = 0;
  p.callbacks.on_reached_end = [&] { ++ends; };
  p.callbacks.on_resuming = [&] { ++resumed; };
  p.init(request({}, "10:00:00", "10:01:00"));
  p.start();
  p.run();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(resumed, 1);
}

// A media server whose figures no recording has: a frame rate of 0.4 and
// AAC without a rate or frames.
TEST(PlaylistScripted, LowFrameRateAndAudioWithoutFrames) {
  using namespace media_client::test_messages;
  test_support::LoopbackPeer peer;
  std::promise<std::vector<std::string>> requests;
  // The peer runs on its own thread. For each message it records the two bytes at offset 8, and
  // for a resume also the byte after them as a number, so the order of requests can be compared
  // afterwards.
  auto server = std::async(std::launch::async, [&] {
    FileInfo info;
    info.fps = 0.4;
    info.layout = 1;
    info.rate = 0;
    info.audio_frames = 0;
    std::vector<std::string> got;
    peer.accept();
    got.push_back(peer.readMessage().substr(8, 2));  // open
    peer.write(fileInfo(info));
    got.push_back(peer.readMessage().substr(8, 2));  // speed
    // Three resumes are answered. The first two each get one audio and one video frame, where only
    // the first video frame is sent with its flag true. The third gets the end of file, which the
    // playlist must follow with a close.
    for (int i = 0; i < 3; ++i) {
      const std::string resume = peer.readMessage();
      got.push_back(resume.substr(8, 2) + std::to_string(static_cast<uint8_t>(resume[10])));
      if (i < 2) {
        // A stamp of i * 2'500'000 in the message comes out as i * 2500 ms in the callbacks, as
        // the expectations below require.
        peer.write(audioFrame(i * 2'500'000, "aa") + videoFrame(i * 2'500'000, "v", i == 0));
      } else {
        peer.write(endOfFile());
      }
    }
    got.push_back(peer.readMessage().substr(8, 2));  // close
    requests.set_value(got);
  });
  Playlist p;
  std::vector<int64_t> video, sound;
  int ends = 0;
  p.callbacks.on_video_frame = [&](const media_client::FrameInfo*, std::chrono::milliseconds t) {
    video.push_back(t.count());
  };
  p.callbacks.on_audio_frame = [&](const media_client::FrameInfo*, std::chrono::milliseconds t) {
    sound.push_back(t.count());
  };
  p.callbacks.on_reached_end = [&] { ++ends; };
  // Empty begin and end play the whole range. The port of 1 set by request() is replaced with the
  // peer's.
  PlaylistRequest r = request({range("10:00:00", "10:00:10", "slow.avi")}, "", "");
  r.archive.port = peer.port();
  p.init(r);
  p.start();
  p.run();
  // This waits for the peer's thread to finish, so the recorded requests are complete before they
  // are compared.
  server.get();
  EXPECT_EQ(requests.get_future().get(),
            (std::vector<std::string>{"\x07\x01", "\x07\x05", "\x07\x04" "1", "\x07\x04" "1",
                                      "\x07\x04" "1", "\x07\x06"}));
  EXPECT_EQ(video, (std::vector<int64_t>{0, 2500}));
  EXPECT_EQ(sound, (std::vector<int64_t>{0, 2500}));
  EXPECT_EQ(ends, 1);
}

}  // namespace
}  // namespace media
