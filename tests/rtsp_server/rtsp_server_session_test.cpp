// Sessions of the rtsp_server program that must end, and servers that must
// answer every client meanwhile: damaged slow recordings, fast and reverse
// play with sound, a reverse PLAY that prepares while another client asks,
// and rate headers the server refuses. Raw RTSP clients (ffmpeg sends no
// Scale), short spans: these run in the sanitizer build too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/recordings/recording_fixture.h"
#include "tests/rtsp_server/archive_server.h"

namespace {

using rtsp_test::ArchiveServer;
using rtsp_test::RtspClient;
using rtsp_test::serveRecording;
using rtsp_test::soundRecording;
using test_support::TempDir;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The cases of a test over a server with the recording's sound (WithSound)
// and without it (WithoutSound): each test starts its server with serve().
class RtspServerBySound : public ::testing::TestWithParam<bool> {
 protected:
  bool sound() const { return GetParam(); }
  // `server_` over soundRecording: a 4 s span.
  void serve() { serveRecording(dir_, server_, soundRecording(dir_), 4, sound()); }
  // `server_` over the description's `ranges`, a span from 10:00:00 to `to`.
  void serve(const std::string& ranges, const std::string& to) {
    server_.start(dir_, ranges, "2021-03-04T10:00:00", to, sound());
  }

  // A new session's PLAY with `headers` (answered 200), played until each
  // stream said goodbye: the pictures it got.
  int picturesToEnd(const std::string& headers) {
    RtspClient client(server_.url(), 60);
    if (!client.setUp()) {
      ADD_FAILURE() << "no session";
      return -1;
    }
    EXPECT_EQ(RtspClient::status(client.play(headers)), 200);
    client.readToEnd();
    EXPECT_EQ(client.byes(), client.streams());
    return client.frames(0);
  }

  TempDir dir_;
  ArchiveServer server_;
};

std::string soundName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "WithSound" : "WithoutSound";
}

INSTANTIATE_TEST_SUITE_P(, RtspServerBySound, ::testing::Bool(), soundName);

// Orders of PLAY and PAUSE, with sound and without: after the seek of a
// PLAY the RTSP library reads the rate of every stream for its answer and
// asserts that every stream has one and that they agree. (A reverse PLAY
// at once after a PLAY from the span's start, before the media could tell
// where it stood, was seeked from the span's start, and the elements
// refused that seek after its flush: a stream was left without a segment,
// and the media in its error state, or the server ended.)
class RtspServerPlayOrders : public RtspServerBySound {};

INSTANTIATE_TEST_SUITE_P(, RtspServerPlayOrders, ::testing::Bool(), soundName);

// An OPTIONS on a connection of its own: its status (0 when no answer came
// within `limit` seconds).
int optionsStatus(const std::string& url, int limit) {
  RtspClient client(url, limit);
  return RtspClient::status(client.ask("OPTIONS", url, ""));
}

// An MJPG recording of one frame every two seconds (the writer stores its
// rate as 500, frames per second x 1000) whose third frame cannot be read:
// the session plays the other three pictures and ends, and the server
// answers the next client.
TEST(RtspServerSessions, ASlowMjpgRecordingWithAnUnreadableFrameEndsAndTheServerAnswers) {
  TempDir dir;
  recordings::RecordingOptions options;
  options.seconds = 4;
  options.fps = 1;
  options.codec = "MJPG";
  options.span_seconds = 8;
  recordings::makeRecording(dir.file("m.avi"), options);
  std::string bytes = test_support::readFile(dir.file("m.avi"));
  const std::vector<rtsp_test::IndexEntry> pictures = rtsp_test::entriesOf(bytes, "00dc");
  ASSERT_EQ(pictures.size(), 4u);
  rtsp_test::put32(bytes, pictures[2].at + 12, 0xF0F0F0F0);
  std::ofstream(dir.file("m.avi"), std::ios::binary | std::ios::trunc) << bytes;

  ArchiveServer server;
  serveRecording(dir, server, dir.file("m.avi"), 8, false);
  {
    RtspClient client(server.url(), 30);  // the span takes 8 s
    ASSERT_TRUE(client.setUp());
    EXPECT_EQ(RtspClient::status(client.play("Range: npt=0-\r\n")), 200);
    client.readToEnd();
    EXPECT_EQ(client.byes(), 1);
    EXPECT_EQ(client.frames(0), 3);
  }
  EXPECT_EQ(optionsStatus(server.url(), 30), 200);
  EXPECT_TRUE(server.running()) << "rtsp_server died";
}

// Fast and reverse play over a 4 s span (a key frame a second), over a
// span of two such recordings with an 8 s gap between them (4 s recorded,
// 8 s without, 4 s recorded), over a 10 s recording and over two 4 s
// recordings with one key frame each, with sound and without: each stream
// ends (RTCP BYE) within the recorded time at that rate, with a margin a
// loaded machine keeps, and the bytes stay below those of the recordings
// themselves. The pictures at these rates are key frames, each once: going
// forward the key frames from the one at or after the asked start and the
// first of each recording entered (a fast play skipped those, and the
// one-key-frame span played no picture at all); going back the key frames
// from the one at or before the asked start (one at the start was passed
// over). The answer's Range names the first picture and where
// play ends. The sound is one silent buffer over each recorded stretch of
// play; those buffers go from where play starts to where it ends and leave
// the gap out, as the pictures do, so each stream says goodbye within half
// a second of the other, also from inside the span (a reverse one covered
// the whole span: its goodbye came a span / |rate| after the pictures';
// across the gap it came a gap / |rate| after them). A reverse Range with
// an end stops there, as a forward one does: 3.5 s back to 1 s plays the
// pictures of 3, 2 and 1 s, not that of 0 s.
TEST_P(RtspServerBySound, FastAndReversePlayEndsWithTheSpan) {
  const std::string four = soundRecording(dir_);
  recordings::RecordingOptions options;
  options.seconds = 10;
  options.audio_rate = 16000;
  recordings::makeRecording(dir_.file("ten.avi"), options);
  const std::string ten = dir_.file("ten.avi");
  options.seconds = 4;
  options.gop = 100;
  recordings::makeRecording(dir_.file("one.avi"), options);
  const std::string one = dir_.file("one.avi");
  struct Case {
    const char* rate;
    const char* range;
    int pictures;
    const char* answered;  // the answer's Range
  };
  struct Span {
    const char* name;
    std::vector<std::string> files;  // with their ranges: 4 s each, or 10 s alone
    std::vector<int> begins;
    const char* to;
    std::vector<Case> cases;
  };
  const Span spans[] = {
      {"one recording",
       {four},
       {0},
       "2021-03-04T10:00:04",
       {{"4.01", "0-", 4, "npt=0-4"},
        {"8", "0-", 4, "npt=0-4"},
        {"32", "0-", 4, "npt=0-4"},
        {"-4.01", "3.9-", 4, "npt=3-0"},
        {"-8", "3.9-", 4, "npt=3-0"},
        {"-32", "3.9-", 4, "npt=3-0"},
        {"-0.25", "0.5-", 1, "npt=0-0"},
        {"-1", "1.5-", 2, "npt=1-0"},
        {"-2", "2.5-", 3, "npt=2-0"},
        {"-1", "3-", 4, "npt=3-0"},
        {"-2", "2-", 3, "npt=2-0"},
        {"-1", "3.5-1", 3, "npt=3-1"},
        {"-8", "3-1", 3, "npt=3-1"},
        {"-2", "2.5-0.5", 2, "npt=2-0.5"}}},
      {"a gap of 8 s",
       {four, four},
       {0, 12},
       "2021-03-04T10:00:16",
       {{"8", "0-", 8, "npt=0-16"},
        {"32", "0-", 8, "npt=0-16"},
        {"8", "6-", 4, "npt=12-16"},
        {"-8", "15.9-", 8, "npt=15-0"},
        {"-32", "15.9-", 8, "npt=15-0"},
        {"-2", "15.9-", 8, "npt=15-0"},
        {"-1", "13.5-", 6, "npt=13-0"},
        {"-8", "8-", 4, "npt=3-0"}}},
      {"10 s",
       {ten},
       {0},
       "2021-03-04T10:00:10",
       {{"8", "0-", 10, "npt=0-10"},
        {"8", "2-", 8, "npt=2-10"},
        {"32", "2.5-", 7, "npt=3-10"},
        {"-1", "5-", 6, "npt=5-0"},
        {"-2", "5-", 6, "npt=5-0"},
        {"-8", "5-", 6, "npt=5-0"},
        {"-2", "5.5-", 6, "npt=5-0"}}},
      {"one key frame each",
       {one, one},
       {0, 4},
       "2021-03-04T10:00:08",
       {{"8", "0-", 2, "npt=0-8"}, {"32", "0-", 2, "npt=0-8"}, {"8", "2-", 1, "npt=4-8"}}},
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.name);
    std::string ranges;
    uint64_t recorded = 0;
    double seconds = 0;
    for (size_t i = 0; i < span.files.size(); ++i) {
      const int length = span.files[i] == ten ? 10 : 4;
      ranges += (i ? ", " : "") +
                rtsp_test::range(span.files[i], span.begins[i], span.begins[i] + length);
      recorded += test_support::readFile(span.files[i]).size();
      seconds += length;
    }
    TempDir serverDir;
    ArchiveServer server;
    server.start(serverDir, ranges, "2021-03-04T10:00:00", span.to, sound());
    for (const Case& c : span.cases) {
      SCOPED_TRACE(std::string(c.rate) + " " + c.range);
      RtspClient client(server.url(), 60);
      ASSERT_TRUE(client.setUp());
      ASSERT_EQ(client.streams(), sound() ? 2 : 1);
      const auto start = std::chrono::steady_clock::now();
      const std::string answer =
          client.play(std::string("Scale: ") + c.rate + "\r\nRange: npt=" + c.range + "\r\n");
      EXPECT_EQ(RtspClient::status(answer), 200);
      EXPECT_NE((answer + "\r\n").find(std::string("\r\nRange: ") + c.answered + "\r\n"),
                std::string::npos)
          << answer;
      client.readToEnd();
      ASSERT_EQ(client.byes(), client.streams());
      EXPECT_LT(secondsSince(start), seconds / std::fabs(std::stod(c.rate)) + 20);
      EXPECT_LT(client.mediaBytes(), recorded);
      EXPECT_EQ(client.frames(0), c.pictures);
      if (sound()) {
        const double apart =
            std::chrono::duration<double>(client.byeAt(1) - client.byeAt(0)).count();
        EXPECT_LT(std::fabs(apart), 0.5);
      }
    }
    EXPECT_TRUE(server.running()) << "rtsp_server died";
  }
}

// A reverse PLAY over a recording with a key frame every 10 s, at -0.25
// (one picture in 40 s) and at -1: it is answered once its first picture is
// ready, and another client's OPTIONS, sent while the PLAY prepares, is
// answered too. (Both were held for the 20 s preparation limit: the PLAY
// waited a GOP / |rate| for its second picture, and every client's request
// waited on its one thread.) How long the OPTIONS takes is measured by
// tests/bench/rtsp_clients.
TEST(RtspServerSessions, AReversePlayHoldsNoOtherClient) {
  TempDir dir;
  recordings::RecordingOptions options;
  options.seconds = 20;
  options.gop = 250;
  recordings::makeRecording(dir.file("g.avi"), options);
  ArchiveServer server;
  serveRecording(dir, server, dir.file("g.avi"), 20, false);
  for (const char* rate : {"-0.25", "-1"}) {
    SCOPED_TRACE(rate);
    RtspClient reverse(server.url(), 60);
    ASSERT_TRUE(reverse.setUp());
    std::atomic<bool> sent{false};
    int asked = 0;
    std::thread other([&] {
      while (!sent) std::this_thread::yield();
      asked = optionsStatus(server.url(), 60);
    });
    const auto start = std::chrono::steady_clock::now();
    // The PLAY goes out whole before the other client asks: its answer
    // comes only after its seek has prepared.
    const std::string answer =
        reverse.play(std::string("Scale: ") + rate + "\r\nRange: npt=19.9-\r\n", &sent);
    const double waited = secondsSince(start);
    other.join();
    EXPECT_EQ(RtspClient::status(answer), 200);
    // At once: far below a GOP / |rate| (10 s, 40 s) and the 20 s limit.
    EXPECT_LT(waited, 5);
    EXPECT_EQ(asked, 200);
  }
  EXPECT_TRUE(server.running()) << "rtsp_server died";
}

// A PLAY whose Scale or Speed header is given twice (even with the same
// value) gets 400 at once; after it the same client plays at a rate given
// once, and so does the next client. An empty one is dropped by the RTSP
// library's parser: the PLAY is one without it, at rate 1.
TEST(RtspServerSessions, ARepeatedRateHeaderIsABadRequest) {
  TempDir dir;
  recordings::RecordingOptions options;
  options.seconds = 4;
  recordings::makeRecording(dir.file("a.avi"), options);
  ArchiveServer server;
  serveRecording(dir, server, dir.file("a.avi"), 4, false);
  struct Case {
    const char* headers;
    int status;
  };
  for (const Case& c :
       {Case{"Scale: 2\r\nScale: 2\r\n", 400}, Case{"Scale: 2\r\nScale: 1\r\n", 400},
        Case{"Speed: 2\r\nSpeed: 1\r\n", 400}, Case{"Scale: 2\r\nSpeed: 1\r\n", 200},
        Case{"Scale: \r\n", 200}, Case{"Speed: \r\n", 200}}) {
    SCOPED_TRACE(c.headers);
    RtspClient client(server.url(), 60);
    ASSERT_TRUE(client.setUp());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RtspClient::status(client.play(std::string(c.headers) + "Range: npt=0-\r\n")),
              c.status);
    EXPECT_LT(secondsSince(start), 10);  // at once, far below the 20 s limit
    if (c.status == 400) {               // refused: the session is as it was
      EXPECT_EQ(RtspClient::status(client.play("Scale: 2\r\nRange: npt=0-\r\n")), 200);
    }
  }
  EXPECT_EQ(rtsp_test::playWith(server.url(), "Range: npt=0-\r\n").status, 200);
  EXPECT_TRUE(server.running()) << "rtsp_server died";
}

// A second PLAY on a session whose first one played: to the end, a while
// and paused, a while and still playing, or not at all yet. It is answered
// and plays every picture of its own range, forward and back, with and
// without sound: a range without an end goes to the span's edge, not to
// where the earlier PLAY began (two pictures short after a reverse PLAY
// from 3.9 s; nothing, or no answer and the server gone, from beyond it),
// and one without a start begins where the first one ended (npt=-1 going
// back from the end: the pictures of 3, 2 and 1 s). The pictures counted are those from the
// answer's RTP-Info on: none of them leaves before the answer (a session still playing, also one
// that played to its end, is paused first), so none is lost to a client that follows RTP-Info.
TEST_P(RtspServerBySound, APlayAfterAPlayedOneIsAnswered) {
  enum Then { toEnd, paused, playing };
  struct Case {
    const char* first;
    Then then;
    const char* second;
    int pictures;
  };
  const Case cases[] = {
      {"Range: npt=0-\r\n", toEnd, "Range: npt=2-\r\n", 50},
      {"Scale: 2\r\nRange: npt=0-\r\n", toEnd, "Scale: -2\r\nRange: npt=3.9-\r\n", 4},
      {"Scale: -2\r\nRange: npt=3.9-\r\n", toEnd, "Range: npt=2-\r\n", 50},
      {"Range: npt=0-\r\n", paused, "Scale: -2\r\nRange: npt=3.9-\r\n", 4},
      {"Range: npt=0-\r\n", playing, "Range: npt=2-\r\n", 50},
      {"Scale: -2\r\nRange: npt=3.9-\r\n", playing, "Scale: 2\r\nRange: npt=1-\r\n", 75},
      {"Scale: -2\r\nRange: npt=1.5-\r\n", toEnd, "Range: npt=2-\r\n", 50},
      {"Range: npt=2-\r\n", toEnd, "Scale: -2\r\nRange: npt=1.5-\r\n", 2},
      {"Range: npt=3-\r\n", toEnd, "Scale: -1\r\nRange: npt=-1\r\n", 3},
  };
  serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "then " + c.second);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play(c.first)), 200);
    if (c.then == toEnd) {
      client.readToEnd();
      ASSERT_EQ(client.byes(), client.streams());
    } else {
      client.readPictures(2);
      ASSERT_GE(client.frames(0), 2);
      if (c.then == paused) {
        ASSERT_EQ(RtspClient::status(client.pause()), 200);
      }
    }
    client.resetCounts();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = client.play(c.second);
    EXPECT_EQ(RtspClient::status(answer), 200) << answer;
    EXPECT_LT(secondsSince(start), 20);
    client.readPictures(c.pictures);
    EXPECT_EQ(client.frames(0), c.pictures);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A PLAY from the span's start sent at once after a PLAY from there gets
// every picture from its answer on, 100: the first picture of the first
// PLAY can leave before the second one's answer, and the media then stands
// at the start, where the RTSP library does not seek unless asked to.
TEST_P(RtspServerBySound, APlayAtOnceAfterAPlayFromTheSameStartGetsEveryPicture) {
  serve();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play("Range: npt=0-\r\n")), 200);
    client.resetCounts();
    EXPECT_EQ(RtspClient::status(client.play("Range: npt=0-\r\n")), 200);
    client.readPictures(100);
    EXPECT_EQ(client.frames(0), 100);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A span that begins with a recording shorter than a second (a camera
// restart, a file cut by a power loss: 0.8 s, 20 pictures, a key frame
// every 5) and goes on with a 4 s one (100 pictures, a key frame a
// second). Its ranges are whole seconds: the short recording's pictures
// are 50 ms apart on the span. Every play starts at the key frame at or
// before its start and goes on to the span's edge, with and without sound,
// at every rate: from 0.4 s, pictures 5 to 19 and the 100; going back from
// 0.7 s, key frames 10, 5 and 0.
TEST_P(RtspServerBySound, ASpanBeginningWithARecordingShorterThanASecondPlaysAtEveryRate) {
  recordings::RecordingOptions options;
  options.seconds = 0.8;
  options.gop = 5;
  options.audio_rate = 16000;
  recordings::makeRecording(dir_.file("short.avi"), options);
  options.seconds = 4;
  options.gop = 0;
  recordings::makeRecording(dir_.file("long.avi"), options);
  struct Case {
    const char* headers;
    int pictures;
  };
  const Case cases[] = {
      {"Range: npt=0.4-\r\n", 115},
      {"Scale: 2\r\nRange: npt=0-\r\n", 120},
      {"Scale: 2\r\nRange: npt=0.4-\r\n", 115},
      {"Scale: -1\r\nRange: npt=0.7-\r\n", 3},
      {"Scale: -1\r\nRange: npt=1.5-\r\n", 5},
  };
  serve(rtsp_test::range(dir_.file("short.avi"), 0, 1) + ", " +
            rtsp_test::range(dir_.file("long.avi"), 1, 5),
        "2021-03-04T10:00:05");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(picturesToEnd(c.headers), c.pictures);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// Ranges the archive cannot play get 457 at once, before the elements see
// them: an end before the start in the direction of play (forward or
// backward) in each unit the RTSP library parses, an empty range, a reverse
// play from the span's start, a range without a start (or from now) that
// ends before where the media stands (the RTSP library starts it there) in
// the direction of play, and a clock= range (the RTSP library counts its time
// from 1900, past every span: 200 and nothing played). Rates the archive
// cannot play get 503 at once. The session is as it was: the same client
// then plays the span's last second. (After a refused rate, an smpte range
// or a range without a start every later PLAY got 503; after an empty one
// the answer came only after the 20 s preparation limit.)
TEST_P(RtspServerBySound, ARangeTheArchiveCannotPlayIsRefused) {
  serve();
  struct Refused {
    const char* headers;
    int status;
    bool fromTwo = false;  // asked once a PLAY from 2 s has sent a picture
  };
  const Refused refused[] = {
      {"Range: npt=3-1\r\n", 457},
      {"Scale: 0.5\r\nRange: npt=3-1\r\n", 457},
      {"Scale: -1\r\nRange: npt=1-3\r\n", 457},
      {"Scale: -2\r\nRange: npt=1-3\r\n", 457},
      {"Range: clock=20210304T100001Z-\r\n", 457},
      {"Range: clock=20210304T100001Z-20210304T100003Z\r\n", 457},
      {"Range: smpte=0:00:03-0:00:01\r\n", 457},
      {"Range: smpte=0:00:02:10-0:00:02:05\r\n", 457},
      {"Range: smpte-25=0:00:02:10-0:00:02:05\r\n", 457},
      {"Scale: -1\r\nRange: smpte=0:00:01-0:00:03\r\n", 457},
      {"Range: npt=2-2\r\n", 457},
      {"Scale: -1\r\nRange: npt=2-2\r\n", 457},
      {"Scale: -1\r\nRange: npt=0-\r\n", 457},
      {"Scale: -4\r\nRange: npt=0-\r\n", 457},
      {"Scale: -1\r\nRange: npt=-2\r\n", 457},
      {"Scale: -8\r\nRange: npt=-3.9\r\n", 457},
      {"Range: npt=-1\r\n", 457, true},
      {"Scale: 0.5\r\nRange: npt=-1\r\n", 457, true},
      {"Scale: 2\r\nRange: npt=-1\r\n", 457, true},
      {"Scale: 8\r\nRange: npt=-1\r\n", 457, true},
      {"Scale: -1\r\nRange: npt=now-2\r\n", 457},
      {"Range: npt=now-1\r\n", 457, true},
      {"Scale: 2\r\nRange: npt=now-1\r\n", 457, true},
      {"Scale: -1\r\nRange: npt=now-3\r\n", 457, true},
      {"Scale: 64\r\nRange: npt=0-\r\n", 503},
      {"Scale: 40\r\nRange: npt=0-\r\n", 503},
      {"Scale: -40\r\nRange: npt=3.9-\r\n", 503},
      {"Scale: -0.1\r\nRange: npt=3.9-\r\n", 503},
      {"Scale: 0.1\r\nRange: npt=0-\r\n", 503},
      {"Speed: 40\r\nRange: npt=0-\r\n", 503},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.headers);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    if (c.fromTwo) {
      ASSERT_EQ(RtspClient::status(client.play("Range: npt=2-\r\n")), 200);
      client.readPictures(1);
      ASSERT_GE(client.frames(0), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RtspClient::status(client.play(c.headers)), c.status);
    EXPECT_LT(secondsSince(start), 10);  // at once, far below the 20 s limit
    client.resetCounts();
    EXPECT_EQ(RtspClient::status(client.play("Range: npt=3-\r\n")), 200);
    client.readToEnd();
    EXPECT_EQ(client.byes(), client.streams());
    EXPECT_EQ(client.frames(0), 25);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
  const std::string err = test_support::readFile(server_.err());
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
}

// Orders of requests on one session that ended the server (an assertion of
// the RTSP library, reached through the host's reading of a media's rate
// after a seek the elements refused, or while a seek reached one stream
// after the other), and with it every client's stream: a reverse play asked
// at the span's start, at once after a play from there or with a range
// starting there, an empty reverse range, each with or without a PAUSE
// before the next PLAY, and quick rate changes, and orders that left a
// PLAY unanswered: a sink held full over the pause of a playing session
// kept the next change to PLAYING waiting for good (sequence 7 under load,
// and one a fuzzing client sent, with ranges past the span's end). Another
// client plays the whole span meanwhile, every picture and its goodbye; the
// session then plays its last second, 25 pictures; and the server answers
// after. A step whose outcome depends on how far play came when it is
// asked (a play from where the viewer stands: 457 going back from the
// span's start or on from its end, else played) may get either.
TEST_P(RtspServerPlayOrders, NoOrderOfPlaysEndsTheServer) {
  serve();
  struct Step {
    const char* request;  // PLAY headers, or "PAUSE"
    std::vector<int> statuses;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{"Range: npt=0-\r\n", {200}}, {"Scale: -1\r\n", {200, 457}}},
      {{"Scale: -1\r\nRange: npt=0-\r\n", {457}}},
      {{"Scale: -1\r\nRange: npt=2-2\r\n", {457}}},
      {{"Range: npt=0-\r\n", {200}}, {"PAUSE", {200}}, {"Scale: -1\r\nRange: npt=0-\r\n", {457}}},
      {{"Range: npt=0-\r\n", {200}}, {"Scale: -1\r\nRange: npt=0-\r\n", {457}}, {"PAUSE", {200}}},
      {{"Range: npt=1-\r\n", {200}}, {"PAUSE", {200}}, {"Scale: -1\r\nRange: npt=2-2\r\n", {457}}},
      {{"Range: npt=2-\r\n", {200}},
       {"Range: npt=0-\r\n", {200}},
       {"Scale: 1\r\n", {200}},
       {"Scale: -1\r\n", {200, 457}}},
      {{"Scale: 2\r\n", {200}},
       {"Scale: -1\r\n", {200, 457}},
       {"Scale: 4\r\n", {200}},
       {"Scale: -2\r\n", {200, 457}},
       {"Scale: 0.5\r\n", {200}},
       {"Scale: 1\r\n", {200}},
       {"Scale: 2\r\n", {200}},
       {"Scale: -1\r\n", {200, 457}}},
      {{"Range: npt=-65\r\n", {200, 457}},
       {"Scale: -4\r\nRange: npt=65-26\r\n", {200, 457}},
       {"Speed: 1\r\nRange: npt=now-\r\n", {200, 457}},
       {"Scale: -16\r\nRange: npt=-0\r\n", {200, 457}}},
  };
  for (size_t i = 0; i < sequences.size(); ++i) {
    SCOPED_TRACE("sequence " + std::to_string(i + 1));
    RtspClient other(server_.url(), 60);
    ASSERT_TRUE(other.setUp());
    ASSERT_EQ(RtspClient::status(other.play("Range: npt=0-\r\n")), 200);
    std::thread watching([&other] { other.readToEnd(); });
    RtspClient client(server_.url(), 60);
    const bool setUp = client.setUp();
    for (const Step& step : sequences[i]) {
      if (!setUp) break;
      SCOPED_TRACE(step.request);
      const std::string answer =
          std::string(step.request) == "PAUSE" ? client.pause() : client.play(step.request);
      const int status = RtspClient::status(answer);
      EXPECT_NE(std::find(step.statuses.begin(), step.statuses.end(), status), step.statuses.end())
          << answer;
    }
    client.resetCounts();
    const std::string last = setUp ? client.play("Scale: 1\r\nRange: npt=3-\r\n") : "";
    EXPECT_EQ(RtspClient::status(last), 200) << last;
    // Its end is not awaited: after a play to the end the library sends no
    // second goodbye (see below). A picture the play owes comes before the
    // answer to the PAUSE after its last one.
    client.readPictures(25);
    EXPECT_EQ(RtspClient::status(client.pause()), 200);
    EXPECT_EQ(client.frames(0), 25);
    watching.join();
    EXPECT_TRUE(setUp);
    EXPECT_EQ(other.byes(), other.streams());
    EXPECT_EQ(other.frames(0), 100);
    ASSERT_TRUE(server_.running()) << "rtsp_server died: " << test_support::readFile(server_.err());
  }
  EXPECT_EQ(optionsStatus(server_.url(), 30), 200);
  const std::string err = test_support::readFile(server_.err());
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
}

// A PLAY's answer says in its Range what it plays, in its direction: from
// the picture it starts with (the key frame at or before the asked start,
// or at or after it where only key frames play) to where it ends (the
// range's end, or the span's edge going forward or back), with and without
// sound, on a fresh session, after an earlier play and after a PAUSE (the
// viewer then stands at about 1.4 s, and a range without a start plays
// from the key frame of 1 s). (The answer gave the sound's first frame
// where it starts before the key frame, npt=0.96-4 for npt=1-, and going
// back the end twice: npt=1-1 for npt=3.5-1; after an earlier play it gave
// the asked start, npt=2.5-4 where the pictures start at 3 s, also going
// back, npt=3.5-0 where they start at 3 s, and after a PAUSE the viewer's
// position, npt=1.44-3 for npt=-3.)
TEST_P(RtspServerBySound, APlayIsAnsweredWithTheRangeItPlays) {
  serve();
  enum Before { fresh, played, paused };
  struct Case {
    Before before;
    const char* headers;
    const char* range;
  };
  const Case cases[] = {
      {fresh, "Range: npt=1-\r\n", "npt=1-4"},
      {fresh, "Range: npt=3-\r\n", "npt=3-4"},
      {fresh, "Range: npt=0.4-2.5\r\n", "npt=0-2.5"},
      {fresh, "Scale: 2\r\nRange: npt=1.5-\r\n", "npt=1-4"},
      {fresh, "Scale: 8\r\nRange: npt=2.5-\r\n", "npt=3-4"},
      {fresh, "Scale: -1\r\nRange: npt=3.5-1\r\n", "npt=3-1"},
      {fresh, "Scale: -1\r\nRange: npt=3.5-\r\n", "npt=3-0"},
      {fresh, "Scale: -4\r\nRange: npt=2.5-0.5\r\n", "npt=2-0.5"},
      {fresh, "Range: npt=-2\r\n", "npt=0-2"},
      {fresh, "Range: npt=now-2\r\n", "npt=0-2"},
      {fresh, "Range: npt=now-\r\n", "npt=0-4"},
      {played, "Scale: 8\r\nRange: npt=2.5-\r\n", "npt=3-4"},
      {played, "Range: npt=1.5-\r\n", "npt=1-4"},
      {played, "Scale: -1\r\nRange: npt=3.5-\r\n", "npt=3-0"},
      {played, "Scale: -4\r\nRange: npt=2.5-0.5\r\n", "npt=2-0.5"},
      {paused, "Range: npt=-3\r\n", "npt=1-3"},
      {paused, "Range: npt=now-3\r\n", "npt=1-3"},
      {paused, "Scale: 2\r\n", "npt=1-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before == fresh    ? ""
                             : c.before == played ? "played, "
                                                  : "paused, ") +
                 c.headers);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    if (c.before != fresh) {
      ASSERT_EQ(RtspClient::status(client.play("Range: npt=1-\r\n")), 200);
      client.readPictures(10);
      ASSERT_GE(client.frames(0), 10);
      if (c.before == paused) {
        ASSERT_EQ(RtspClient::status(client.pause()), 200);
      }
    }
    const std::string answer = client.play(c.headers);
    EXPECT_EQ(RtspClient::status(answer), 200) << answer;
    EXPECT_NE((answer + "\r\n").find(std::string("\r\nRange: ") + c.range + "\r\n"),
              std::string::npos)
        << answer;
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A forward range ends before its end, also where its end is the start of
// a recording after a gap: over 0-4 s and 6-10 s, npt=2.5-6 plays the
// pictures of 2 to 3.96 s and not that of 6 s (it did), as npt=1-3 over
// one recording plays those of 1 to 2.96 s; at Scale 8, npt=1-6 plays the
// key frames of 1, 2 and 3 s. A range wholly inside the gap is answered
// and ends at once with each stream's goodbye, without a picture (it was
// answered with an open end, npt=6-, and played nothing, without a
// goodbye).
TEST_P(RtspServerBySound, ARangeEndsBeforeItsEndAlsoAtAGap) {
  const std::string four = soundRecording(dir_);
  serve(rtsp_test::range(four, 0, 4) + ", " + rtsp_test::range(four, 6, 10), "2021-03-04T10:00:10");
  struct Case {
    const char* headers;
    int pictures;
  };
  const Case cases[] = {
      {"Range: npt=2.5-6\r\n", 50},          {"Range: npt=1-3\r\n", 50},
      {"Scale: 8\r\nRange: npt=1-6\r\n", 3}, {"Scale: 2\r\nRange: npt=3-6\r\n", 25},
      {"Range: npt=4.5-5.5\r\n", 0},         {"Scale: 8\r\nRange: npt=4.2-6\r\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(picturesToEnd(c.headers), c.pictures);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A PLAY that goes on where the viewer stands (no range, npt=now-, npt=-4)
// forward after the pictures played to the span's end and a PAUSE has
// nothing to play: 457 at once, every time, at every rate, as a reverse
// play from the span's start. (A fast one was answered 200 npt=4-4 and
// neither sent a picture nor said goodbye, so the client waited for good;
// once it played the last seconds again.) A PLAY from a start still plays.
TEST_P(RtspServerBySound, APlayOnFromTheEndIsRefused) {
  serve();
  for (const char* headers : {"Scale: 8\r\n", "Scale: 32\r\n", "", "Scale: 2\r\n",
                              "Range: npt=now-\r\n", "Scale: 8\r\nRange: npt=-4\r\n"}) {
    SCOPED_TRACE(headers);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play("Scale: 8\r\nRange: npt=0-\r\n")), 200);
    client.readToEnd();
    ASSERT_EQ(client.byes(), client.streams());
    ASSERT_EQ(RtspClient::status(client.pause()), 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RtspClient::status(client.play(headers)), 457);
    EXPECT_LT(secondsSince(start), 10);  // at once, far below the 20 s limit
    client.resetCounts();
    EXPECT_EQ(RtspClient::status(client.play("Range: npt=3-\r\n")), 200);
    client.readPictures(25);
    EXPECT_EQ(client.frames(0), 25);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A PLAY after a reverse one that was paused plays forward at the rate it
// asks, whichever header says so or none: the RTSP library seeks only for a
// rate other than 1, so such a PLAY went on backwards. It plays from a key
// frame at or before where the reverse play stood (the pictures' seconds are
// whole GOPs) to the span's end, every picture once and in order.
TEST_P(RtspServerBySound, APlayAfterAReverseOneGoesForward) {
  serve();
  for (const char* headers : {"Scale: 1\r\n", "Speed: 1\r\n", "Range: npt=now-\r\n", ""}) {
    SCOPED_TRACE(headers);
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play("Scale: -1\r\nRange: npt=3.9-\r\n")), 200);
    client.readPictures(2);
    ASSERT_GE(client.frames(0), 2);
    ASSERT_EQ(RtspClient::status(client.pause()), 200);
    client.resetCounts();
    const std::string answer = client.play(headers);
    EXPECT_EQ(RtspClient::status(answer), 200) << answer;
    EXPECT_EQ(answer.find("-1.000"), std::string::npos) << answer;
    client.readToEnd();
    EXPECT_EQ(client.byes(), client.streams());
    const int pictures = client.frames(0);
    EXPECT_TRUE(pictures > 0 && pictures % 25 == 0) << pictures;
    const std::vector<uint32_t> times = client.frameTimes(0);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[i - 1], 90000u / 25) << "picture " << i;
    }
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// The times on the span (ms) of the pictures the session got, in the
// order they came, told by what they show (`shows`: recordedPictures of
// the span's recordings); -1 for a picture of none of them.
std::vector<int> shownTimes(const RtspClient& client, const std::map<std::string, int>& shows) {
  std::vector<int> times;
  for (const std::string& slice : client.sessionPictures()) {
    const auto found = shows.find(slice);
    times.push_back(found == shows.end() ? -1 : found->second);
  }
  return times;
}

// Busy loops beside a test, as on a loaded machine: twice as many
// processes as CPUs, each spinning until the test ends (killed by its id)
// or two minutes have passed.
class BusyLoops {
 public:
  BusyLoops() {
    const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(120);
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// PAUSE then a resume (a PLAY without a header, with npt=now- and with
// Scale: 1), then a PLAY without a header while playing, each after 20
// pictures of the PLAY before it, on a quiet machine and beside busy loops:
// the session gets every picture of the span once and in order, 100
// pictures told by what they show, and with sound every sound frame once,
// 63 RTP times. (The picture the server held while paused came again after
// each resume, and decoders decoded its P picture twice, damaging the
// pictures up to the next key frame. Under load a picture or a sound frame
// was lost now and then: the library took the session's transports away
// before the pause, and what its sending thread pulled from a sink after
// that went to no client.)
TEST_P(RtspServerBySound, APauseResumesWithoutARepeatedOrLostPicture) {
  serve();
  std::vector<int> span;
  for (int ms = 0; ms < 4000; ms += 40) span.push_back(ms);
  const std::map<std::string, int> shows = rtsp_test::recordedPictures(dir_.file("a.avi"), 0);
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "beside busy loops" : "quiet");
    std::optional<BusyLoops> busy;
    if (loaded) busy.emplace();
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play("Range: npt=0-\r\n")), 200);
    struct Step {
      bool pause;
      const char* resume;
    };
    for (const Step& step : {Step{true, ""}, Step{true, "Range: npt=now-\r\n"},
                             Step{true, "Scale: 1\r\n"}, Step{false, ""}}) {
      SCOPED_TRACE(step.resume);
      client.readPictures(20);
      ASSERT_GE(client.frames(0), 20);
      if (step.pause) {
        ASSERT_EQ(RtspClient::status(client.pause()), 200);
      }
      ASSERT_EQ(RtspClient::status(client.play(step.resume)), 200);
    }
    client.readToEnd();
    EXPECT_EQ(client.byes(), client.streams());
    EXPECT_EQ(shownTimes(client, shows), span);
    if (sound()) {
      const std::vector<uint32_t> times = client.sessionFrameTimes(1);
      EXPECT_EQ(times.size(), 63u);
      EXPECT_EQ(std::set<uint32_t>(times.begin(), times.end()).size(), 63u);
    }
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// A span whose every picture can be told by what it shows: 0-4 s (a key
// frame a second), 4-7 s (one key frame), no recording from 7 to 9 s, 9-11
// s and 11-16 s (a key frame a second), each recording with sound and of a
// picture size of its own. A fast or reverse play, paused and resumed at
// another rate without a range, goes on from the last picture the viewer
// got: that one comes once again (the key frame it is; where only key
// frames play, the one at or after it, and going back the one at or before
// it), then every picture the new rate plays from there, each once, in
// order, to the span's edge; the answer's Range names it. So does a resume
// at the same rate. With sound the resume went back to where the sound
// stood (a silent buffer over a recorded stretch stands at the stretch's
// start: 10.09 s and play from 11 s after the picture of 10 s; 27 s after a
// reverse play paused at 29 s; at the same reverse rate, 15 s after the
// picture of 14 s), and with and without sound a picture the sink held
// back while paused, never sent, counted as shown (a resume at 1 after the
// picture of 4 s went on at 9 s, and B's 74 other pictures were lost).
TEST_P(RtspServerBySound, AResumeGoesOnFromTheLastPictureShown) {
  struct Recording {
    const char* name;
    int begin;
    double seconds;
    int gop;
    const char* size;
  };
  const Recording recordings[] = {{"A.avi", 0, 4, 0, "320x240"},
                                  {"B.avi", 4, 3, 100, "320x256"},
                                  {"C.avi", 9, 2, 0, "320x272"},
                                  {"E.avi", 11, 5, 0, "320x288"}};
  std::string ranges;
  std::map<std::string, int> shows;  // first slice -> ms on the span
  std::vector<int> keys;             // the key frames' times
  for (const Recording& r : recordings) {
    recordings::RecordingOptions options;
    options.seconds = r.seconds;
    options.gop = r.gop;
    options.size = r.size;
    options.audio_rate = 16000;
    recordings::makeRecording(dir_.file(r.name), options);
    ranges += (ranges.empty() ? "" : ", ") +
              rtsp_test::range(dir_.file(r.name), r.begin, r.begin + static_cast<int>(r.seconds));
    for (const auto& [slice, ms] : rtsp_test::recordedPictures(dir_.file(r.name), r.begin)) {
      shows[slice] = ms;
      if ((ms - r.begin * 1000) % (40 * (r.gop > 0 ? r.gop : 25)) == 0) keys.push_back(ms);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<int> all;
  for (const auto& [slice, ms] : shows) all.push_back(ms);
  std::sort(all.begin(), all.end());
  // What a play at `rate` from the picture at `from` (a key frame) shows.
  auto played = [&](double rate, int from) {
    std::vector<int> out;
    if (rate < 0) {
      for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        if (*k <= from) out.push_back(*k);
      }
    } else {
      for (int ms : rate > 4 ? keys : all) {
        if (ms >= from) out.push_back(ms);
      }
    }
    return out;
  };
  serve(ranges, "2021-03-04T10:00:16");
  struct Case {
    double first;  // from the span's start forward, from 15.9 s back
    int before;    // pictures before the PAUSE
    double then;   // the resume's Scale
  };
  const Case cases[] = {{16, 2, 8},  {8, 5, 4},  {-8, 3, 8}, {-4, 2, -16},
                        {16, 3, -2}, {-8, 2, 1}, {8, 3, 8},  {-8, 2, -8}};
  for (const Case& c : cases) {
    char headers[64];
    std::snprintf(headers, sizeof headers, "Scale: %g\r\nRange: npt=%s-\r\n", c.first,
                  c.first > 0 ? "0" : "15.9");
    SCOPED_TRACE(std::string(headers) + "then Scale " + std::to_string(c.then));
    RtspClient client(server_.url(), 60);
    ASSERT_TRUE(client.setUp());
    ASSERT_EQ(RtspClient::status(client.play(headers)), 200);
    client.readPictures(c.before);
    ASSERT_EQ(RtspClient::status(client.pause()), 200);
    const std::vector<int> before = shownTimes(client, shows);
    const std::vector<int> first = played(c.first, c.first > 0 ? 0 : 15900);
    ASSERT_GE(before.size(), static_cast<size_t>(c.before));
    ASSERT_LT(before.size(), first.size()) << "the PAUSE came after the play's end";
    EXPECT_EQ(before, std::vector<int>(first.begin(), first.begin() + before.size()));
    client.resetCounts();
    const std::string answer = client.play("Scale: " + std::to_string(c.then) + "\r\n");
    EXPECT_EQ(RtspClient::status(answer), 200) << answer;
    const int shown = before.back();
    const std::vector<int> expected = played(c.then, shown);
    char range[48];
    std::snprintf(range, sizeof range, "\r\nRange: npt=%g-%d\r\n", shown / 1000.0,
                  c.then > 0 ? 16 : 0);
    EXPECT_NE((answer + "\r\n").find(range), std::string::npos) << answer;
    client.readToEnd();
    EXPECT_EQ(client.byes(), client.streams());
    EXPECT_EQ(shownTimes(client, shows), expected);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// Known and not mended (docs/playback_plugins.md): a PLAY after a play to
// the end gets its pictures but no RTCP, neither sender report nor BYE,
// because the RTSP library's RTP session ends its RTCP stream after the
// first BYE and nothing starts it again. A client that needs RTCP after the
// end sets the session up again.
TEST(RtspServerSessions, DISABLED_APlayAfterTheEndSaysGoodbyeAgain) {
  TempDir dir;
  ArchiveServer server;
  serveRecording(dir, server, soundRecording(dir), 4, false);
  RtspClient client(server.url(), 30);
  ASSERT_TRUE(client.setUp());
  ASSERT_EQ(RtspClient::status(client.play("Range: npt=3-\r\n")), 200);
  client.readToEnd();
  ASSERT_EQ(client.byes(), 1);
  client.resetCounts();
  ASSERT_EQ(RtspClient::status(client.play("Range: npt=3-\r\n")), 200);
  client.readToEnd();
  EXPECT_EQ(client.frames(0), 25);
  EXPECT_EQ(client.byes(), 1);
}

}  // namespace
