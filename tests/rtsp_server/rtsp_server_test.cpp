// A real RTSP client (ffmpeg) plays recorded archive served through the
// vrarchive element by the rtsp_server program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/recordings/recording_fixture.h"
#include "tests/rtsp_server/archive_server.h"
#include "tests/support/media_samples.h"

using test_support::TempDir;
using rtsp_test::ArchiveServer;
using rtsp_test::entriesOf;
using rtsp_test::IndexEntry;
using rtsp_test::indexAt;
using rtsp_test::put32;
using rtsp_test::PlayAnswer;
using rtsp_test::playWith;
using rtsp_test::range;

namespace {

// Decoded video frames of an RTSP address, with ffmpeg options before -i.
int decodedFrames(const std::string& url, const std::string& before = "") {
  int status = -1;
  const std::string out =
      test_support::runCommand("timeout 60 ffmpeg -v error -nostdin -rtsp_transport tcp " + before +
                                   " -i '" + url + "'" + " -map 0:v -f framecrc - 2>/dev/null",
                               &status);
  int frames = 0;
  size_t at = 0;
  while ((at = out.find('\n', at)) != std::string::npos) {
    ++at;
    if (at < out.size() && out[at] != '#') ++frames;
  }
  return frames;
}

// Packets of each stream that ffmpeg receives (copied, not decoded): their
// count and the first one's time in seconds, with the server's time stamps.
struct Received {
  int streams = 0;
  int count[2] = {0, 0};
  double first[2] = {-1, -1};
};
Received receivedStreams(const std::string& url, const std::string& before = "") {
  int status = -1;
  const std::string out =
      test_support::runCommand("timeout 60 ffmpeg -v error -nostdin -rtsp_transport tcp " + before +
                                   " -i '" + url + "' -map 0 -c copy -f framecrc - 2>/dev/null",
                               &status);
  Received got;
  double timeBase[2] = {0, 0};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int stream = 0;
    long long num = 0, den = 0, dts = 0, pts = 0;
    if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &stream, &num, &den) == 3 && stream < 2) {
      ++got.streams;
      timeBase[stream] = static_cast<double>(num) / den;
    } else if (std::sscanf(line.c_str(), "%d, %lld, %lld", &stream, &dts, &pts) == 3 &&
               stream < 2) {
      if (got.count[stream]++ == 0) got.first[stream] = pts * timeBase[stream];
    }
  }
  return got;
}

class RtspServerTest : public ::testing::Test {
 protected:
  virtual int audioRate() const { return 0; }
  void SetUp() override {
    recordings::RecordingOptions options;
    options.seconds = 4;
    options.audio_rate = audioRate();
    recordings::makeRecording(dir_.file("a.avi"), options);
    server_.start(dir_, range(dir_.file("a.avi"), 0, 4), "2021-03-04T10:00:00",
                  "2021-03-04T10:00:04", audioRate() != 0);
    url_ = server_.url();
  }

  TempDir dir_;
  ArchiveServer server_;
  std::string url_;
};

// Each seek in turn on one server: every frame from the asked second on
// (a key frame a second), none at the end, and the server goes on serving.
TEST_F(RtspServerTest, FfmpegDecodesEveryFrameFromTheAskedSecond) {
  struct Case {
    const char* seek;
    int frames;
  };
  for (const Case& c : {Case{"", 100}, Case{"-ss 0", 100}, Case{"-ss 2", 50}, Case{"-ss 3", 25},
                        Case{"-ss 4", 0}, Case{"-ss 1", 75}}) {
    SCOPED_TRACE(c.seek);
    EXPECT_EQ(decodedFrames(url_, c.seek), c.frames);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// The addresses WebCgiGate answers (/getliveurl, /getarchiveurl) carry the
// camera and the span as a query after the mount; they play as the mount.
TEST_F(RtspServerTest, AddressesWithAQueryPlayAsTheirMount) {
  const std::string root = url_.substr(0, url_.rfind("/archive"));
  for (const char* path : {"/live?id=5", "/archive?id=5",
                           "/archive?id=5&begin=2021-03-04T10:00:00&end=2021-03-04T10:00:04"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(decodedFrames(root + path), 100);
  }
}

// PLAY at a rate the producer would not play: an RTSP error at once, for
// every such rate, and the server goes on serving; the next client gets
// every frame. A rate it plays, going back from the last second, is the
// control (answered once the second key frame is out: a second at -1).
void expectRatesRefused(const std::string& url, bool sound) {
  struct Case {
    const char* rate;
    int status;
  };
  for (const Case& c : {Case{"NaN", 503}, Case{"inf", 503}, Case{"-1e-300", 503},
                        Case{"-0.000001", 503}, Case{"-33", 503}, Case{"-1", 200}}) {
    SCOPED_TRACE(c.rate);
    const PlayAnswer answer =
        playWith(url, std::string("Scale: ") + c.rate + "\r\nRange: npt=3-\r\n");
    EXPECT_EQ(answer.status, c.status);
    // At once: far below the server's 20-s preparation limit, also on a
    // busy machine.
    EXPECT_LT(answer.seconds, 10);
  }
  const Received got = receivedStreams(url);
  EXPECT_EQ(got.count[0], 100);
  EXPECT_EQ(got.count[1], sound ? 63 : 0);
}

TEST_F(RtspServerTest, RatesTheProducerWouldNotPlayAreRefusedAtOnce) {
  expectRatesRefused(url_, false);
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// Sound beside the picture: the audio element plays the video element's
// producer. ffmpeg gets every picture and every AAC frame (64 ms) of the
// span, both streams starting together, from the start and after a seek.
class RtspServerAudioTest : public RtspServerTest {
 protected:
  int audioRate() const override { return 16000; }
};

TEST_F(RtspServerAudioTest, RatesTheProducerWouldNotPlayAreRefusedAtOnce) {
  expectRatesRefused(url_, true);
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

TEST_F(RtspServerAudioTest, FfmpegReceivesPictureAndSoundInStep) {
  struct Case {
    const char* seek;
    int video;
    int audio;  // 63 frames in all: 0 to 3968 ms
  };
  // From a seek: the pictures from the key frame of the second, the sound
  // from the frame playing then.
  for (const Case& c : {Case{"", 100, 63}, Case{"-ss 2", 50, 32}, Case{"-ss 1", 75, 48}}) {
    SCOPED_TRACE(c.seek);
    const Received got = receivedStreams(url_, c.seek);
    EXPECT_EQ(got.count[0], c.video);
    EXPECT_EQ(got.count[1], c.audio);
    EXPECT_NEAR(got.first[0], got.first[1], 0.040);
  }
  EXPECT_TRUE(server_.running()) << "rtsp_server died";
}

// Spans of 2-second recordings with sound (S) and without (N), played with
// sound: every picture, and every sound frame of the recordings with sound,
// from the start and after a seek into a recording without sound. The
// sound's format comes from the first recording: when it has none, the
// server serves the picture alone.
TEST(RtspServerMixedSound, FfmpegReceivesEveryPictureAndEverySoundFrame) {
  TempDir dir;
  recordings::RecordingOptions options;
  options.seconds = 2;
  options.audio_rate = 16000;
  const uint32_t soundFrames = recordings::makeRecording(dir.file("S.avi"), options).audio_frames;
  ASSERT_EQ(soundFrames, 32u);  // 0 to 1984 ms
  options.audio_rate = 0;
  recordings::makeRecording(dir.file("N.avi"), options);
  struct Case {
    const char* parts;
    const char* seek;
    int pictures;
    int sound;  // -1: no sound stream at all
  };
  const int a = static_cast<int>(soundFrames);
  for (const Case& c :
       {Case{"SS", "", 100, 2 * a}, Case{"NN", "", 100, -1}, Case{"SNS", "", 150, 2 * a},
        Case{"SNS", "-ss 3", 75, a}, Case{"NSN", "", 150, -1}}) {
    SCOPED_TRACE(std::string(c.parts) + " " + c.seek);
    std::string ranges;
    const int seconds = 2 * static_cast<int>(std::strlen(c.parts));
    for (int i = 0; c.parts[i] != 0; ++i) {
      ranges +=
          (i ? ", " : "") + range(dir.file(std::string(1, c.parts[i]) + ".avi"), 2 * i, 2 * i + 2);
    }
    ArchiveServer server;
    server.start(
        dir, ranges, "2021-03-04T10:00:00",
        "2021-03-04T10:00:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds), true);
    const Received got = receivedStreams(server.url(), c.seek);
    EXPECT_EQ(got.streams, c.sound < 0 ? 1 : 2);
    EXPECT_EQ(got.count[0], c.pictures);
    EXPECT_EQ(got.count[1], std::max(c.sound, 0));
    EXPECT_TRUE(server.running()) << "rtsp_server died";
  }
}

// Eight clients at once seek the same recording with sound: to its end,
// past it, and to its last second. The server lives on, each client past
// the end gets an empty session that ends cleanly, and each one at the last
// second gets every frame of it.
TEST_F(RtspServerAudioTest, EightClientsAtTheEndOfARecordingWithSound) {
  struct Case {
    const char* seek;
    int video;
    int audio;
  };
  // Each case three times: a single round of eight clients took the server
  // down about one time in two.
  for (const Case& c : {Case{"-ss 4", 0, 0}, Case{"-ss 6", 0, 0}, Case{"-ss 3", 25, 17},
                        Case{"-ss 4", 0, 0}, Case{"-ss 6", 0, 0}, Case{"-ss 3", 25, 17},
                        Case{"-ss 4", 0, 0}, Case{"-ss 6", 0, 0}, Case{"-ss 3", 25, 17}}) {
    SCOPED_TRACE(c.seek);
    std::vector<Received> got(8);
    std::vector<std::thread> clients;
    for (Received& client : got) {
      clients.emplace_back([&client, &c, this] { client = receivedStreams(url_, c.seek); });
    }
    for (std::thread& client : clients) client.join();
    for (const Received& client : got) {
      EXPECT_EQ(client.count[0], c.video);
      EXPECT_EQ(client.count[1], c.audio);
    }
    ASSERT_TRUE(server_.running()) << "rtsp_server died";
  }
}

// Whether the child `pid` has ended (it stays to be waited for).
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// SIGTERM while four clients play picture and sound, each round on a
// server of its own: the server ends with status 0, round after round (a
// stop racing the streaming threads' last log lines crashed about one round
// in ten). The stop comes once every client has its first picture: ffmpeg
// writes each packet as it comes, and a client that ends before its first
// picture fails the round with what it said. The wait is bounded by
// ffmpeg's own limit: a session set up on a loaded machine under a
// sanitizer plays within seconds.
TEST_F(RtspServerAudioTest, StopEndsWithStatusZeroWhileClientsPlay) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArchiveServer server;
    rtsp_test::serveRecording(dir, server, dir_.file("a.avi"), 4, true);
    std::vector<std::unique_ptr<platform::ChildProcess>> clients;
    std::vector<std::string> outputs;
    for (int i = 0; i < 4; ++i) {
      outputs.push_back(dir.file("client" + std::to_string(i)));
      std::remove(outputs.back().c_str());
      clients.push_back(platform::ChildProcess::start(
          "/bin/sh", {"sh", "-c",
                      "exec timeout 120 ffmpeg -v error -nostdin -rtsp_transport tcp -i '" +
                          server.url() + "' -map 0 -c copy -flush_packets 1 -f framecrc - > '" +
                          outputs.back() + "' 2> '" + outputs.back() + ".err'"}));
      ASSERT_NE(clients.back(), nullptr);
    }
    // Until each client has its first picture, or has ended without one.
    for (size_t i = 0; i < clients.size(); ++i) {
      bool picture = false;
      while (!(picture = test_support::readFile(outputs[i]).find("\n0, ") != std::string::npos) &&
             !ended(clients[i]->pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(picture) << "client " << i << " ended before its first picture: "
                           << test_support::readFile(outputs[i] + ".err")
                           << test_support::readFile(server.err());
    }
    const std::optional<platform::ProcessExit> end = server.stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited) << "killed by signal " << end->signal;
    EXPECT_EQ(end->exitCode, 0);
    for (auto& client : clients) client->wait();
  }
}

// Whether a log under `folder` (the elements' gst.log, the product's daily
// logs) has a line that holds every one of `parts`.
bool logHasLine(const std::filesystem::path& folder, const std::vector<std::string>& parts) {
  if (!std::filesystem::exists(folder)) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::istringstream lines(test_support::readFile(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& part) { return line.find(part) != line.npos; })) {
        return true;
      }
    }
  }
  return false;
}

// Recording B between good recordings A and C (4 s each with sound: 100
// pictures, a key frame a second, 63 sound frames), B damaged as a disk or a
// power cut leaves a file. A client gets every frame that the files hold:
// a bad or empty picture costs the pictures up to the next key frame, a bad
// sound frame itself, an index entry that repeats a chunk itself, sound
// figures no camera records the recording's sound, a missing or cut index
// nothing that the file holds, and neither a damaged nor a missing
// recording ends the span. The log names the file and the frame, or says
// what was passed over or that the index was rebuilt.
TEST(RtspServerDamagedRecordings, ClientGetsEveryFrameTheFilesHold) {
  TempDir dir;
  test_support::ProductLogging logging(dir.path());
  recordings::RecordingOptions options;
  options.seconds = 4;
  options.audio_rate = 16000;
  const recordings::RecordingFacts facts = recordings::makeRecording(dir.file("A.avi"), options);
  ASSERT_EQ(facts.video_frames, 100u);
  ASSERT_EQ(facts.audio_frames, 63u);
  const std::string good = test_support::readFile(dir.file("A.avi"));
  std::ofstream(dir.file("C.avi"), std::ios::binary) << good;
  const std::vector<IndexEntry> pictures = entriesOf(good, "00dc");
  const std::vector<IndexEntry> sound = entriesOf(good, "01wb");
  ASSERT_EQ(pictures.size(), 100u);
  ASSERT_EQ(sound.size(), 63u);
  const IndexEntry& picture60 = pictures[60];  // not a key frame: those are 0, 25, 50, 75
  int soundBefore60 = 0;
  for (const IndexEntry& e : sound) soundBefore60 += e.offset < picture60.offset;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // of B; null: B is missing
    int pictures;  // of the span
    int sound;
    std::string logged;  // in a log line with B's path (when given)
    bool first = false;  // B comes first: [B, A, C]
  };
  const std::vector<Case> cases = {
      {"picture 60's index entry", [&](std::string& b) { put32(b, picture60.at + 12, 0xF0F0F0F0); },
       100 + 60 + 25 + 100, 3 * 63, "Picture 60 of"},
      {"picture 60's index entry empty", [&](std::string& b) { put32(b, picture60.at + 12, 0); },
       100 + 60 + 25 + 100, 3 * 63, "Picture 60 of"},
      {"picture 61's index entry repeats picture 60's",
       [&](std::string& b) { put32(b, pictures[61].at + 8, picture60.offset); }, 100 + 99 + 100,
       3 * 63, "entries point to a chunk indexed already or before it"},
      {"a sample rate no camera records",
       [&](std::string& b) { put32(b, b.find("strf", b.find("strh", 200)) + 12, 0x7FFFFFFF); },
       300, 2 * 63, "no format a camera records"},
      {"sound frame 30's index entry",
       [&](std::string& b) { put32(b, sound[30].at + 12, 0xF0F0F0F0); }, 300, 63 + 62 + 63,
       "Sound frame 30 of"},
      {"chunk 60's id and size in the movi list",
       [&](std::string& b) {
         put32(b, 4348 + picture60.offset, 0xDEADBEEF);
         put32(b, 4348 + picture60.offset + 4, 0xDEADBEEF);
       },
       300, 3 * 63, ""},
      {"index missing", [&](std::string& b) { b.resize(indexAt(b)); }, 300, 3 * 63, "rebuilt"},
      {"cut inside chunk 60",
       [&](std::string& b) { b.resize(4348 + picture60.offset + 8 + picture60.size / 2); },
       100 + 60 + 100, 63 + soundBefore60 + 63, "rebuilt"},
      {"zero length", [](std::string& b) { b.clear(); }, 200, 2 * 63, "Open AVI failed"},
      {"missing", nullptr, 200, 2 * 63, "No such file or directory"},
      {"missing, first", nullptr, 200, 2 * 63, "No such file or directory", true},
  };
  // One server for each case, all played at once (each takes its span's
  // 12 s).
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<ArchiveServer>> servers;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    const std::string b = dirs.back()->file("B.avi");
    if (c.damage) {
      std::string bytes = good;
      c.damage(bytes);
      std::ofstream(b, std::ios::binary) << bytes;
    }
    servers.push_back(std::make_unique<ArchiveServer>());
    const std::string a = dir.file("A.avi");
    servers.back()->start(*dirs.back(),
                          range(c.first ? b : a, 0, 4) + ", " + range(c.first ? a : b, 4, 8) +
                              ", " + range(dir.file("C.avi"), 8, 12),
                          "2021-03-04T10:00:00", "2021-03-04T10:00:12", true);
  }
  std::vector<Received> got(cases.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = receivedStreams(servers[i]->url()); });
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].count[0], cases[i].pictures);
    EXPECT_EQ(got[i].count[1], cases[i].sound);
    EXPECT_TRUE(servers[i]->running()) << "rtsp_server died";
  }
  servers.clear();  // the logs are whole once the servers end
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].logged.empty()) {
      EXPECT_TRUE(logHasLine(dir.file("logs"), {dirs[i]->file("B.avi"), cases[i].logged}));
    }
  }
}

// A span with nothing playable: the client gets its error at once (the
// server's preparation time-out is 20 s), and a log line names the file and
// why. A pipe named as a recording is never waited on.
TEST(RtspServerNothingPlayable, ErrorAtOnceAndTheLogNamesTheFile) {
  TempDir dir;
  test_support::ProductLogging logging(dir.path());
  ASSERT_EQ(::mkfifo(dir.file("pipe.avi").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder.json"));
  std::ofstream(dir.file("text.json")) << "recordings of camera 5";
  auto description = [&](const std::string& name, const std::vector<std::string>& files) {
    std::string ranges;
    for (size_t i = 0; i < files.size(); ++i) {
      ranges += (i ? ", " : "") + range(dir.file(files[i]), 4 * static_cast<int>(i),
                                        4 * static_cast<int>(i) + 4);
    }
    std::ofstream(dir.file(name)) << R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)"
                                  << ranges << R"(], "from": "2021-03-04T10:00:00", )"
                                  << R"("to": "2021-03-04T10:00:08"}})";
    return dir.file(name);
  };
  struct Case {
    const char* name;
    std::string json;
    std::string file;  // named in the log with `reason`
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"every recording missing", description("missing.json", {"gone1.avi", "gone2.avi"}),
       dir.file("gone2.avi"), "No such file or directory"},
      {"a pipe named as the recording", description("pipe.json", {"pipe.avi"}),
       dir.file("pipe.avi"), "not a regular file"},
      {"description missing", dir.file("none.json"), dir.file("none.json"),
       "No such file or directory"},
      {"description a folder", dir.file("folder.json"), dir.file("folder.json"),
       "not a regular file"},
      {"description not JSON", dir.file("text.json"), dir.file("text.json"),
       "parse error at line 1, column 1"},
  };
  for (const Case& c : cases) {
    for (const bool audio : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (audio ? ", with sound" : ""));
      TempDir own;
      ArchiveServer server;
      server.startWith(own, c.json, audio);
      const auto asked = std::chrono::steady_clock::now();
      int status = 0;
      const std::string answer = test_support::runCommand(
          "timeout 60 ffmpeg -v error -nostdin -rtsp_transport tcp -i '" + server.url() +
              "' -map 0 -c copy -f framecrc - 2>&1 >/dev/null",
          &status);
      const auto waited = std::chrono::steady_clock::now() - asked;
      EXPECT_NE(answer.find("DESCRIBE failed: 503"), std::string::npos) << answer;
      EXPECT_LT(waited, std::chrono::seconds(10)) << "the error waited for the time-out";
      ASSERT_TRUE(server.running()) << "rtsp_server died";
      server.stop();
      EXPECT_TRUE(logHasLine(own.path(), {c.file, c.reason}) ||
                  logHasLine(dir.file("logs"), {c.file, c.reason}))
          << "no log line names " << c.file << " and " << c.reason;
    }
  }
}

}  // namespace
