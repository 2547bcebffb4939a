#include "playback/producer/archive_producer.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <ctime>
#include <limits>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "playback/avi/avi_writer.h"
#include "tests/support/media_samples.h"

using namespace producer;
using test_support::TempDir;

namespace {

constexpr int64_t kT = 1614816000;  // 2021-03-04T00:00:00 as local seconds
const std::vector<uint8_t> kSets = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3};

std::string localText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%FT%T", &parts);
  return text;
}

// A recording of `frames` frames at 25 fps (frame i holds the bytes i, i),
// a key frame every `keyEvery`; with sound, AAC frames of 64 ms (16 kHz)
// over the same time (sound frame n holds 0xA0, n, 0), stored in time order.
std::string makeFile(const TempDir& dir, const std::string& name, int frames, bool sound = false,
                     int keyEvery = 25) {
  const std::string path = dir.file(name);
  CMJPGAVIWriter writer;
  const avi_audio_params audio =
      sound ? avi_audio_params{255, 16, 16000, 64000} : avi_audio_params{0, 0, 0, 0};
  EXPECT_EQ(writer.create(platform::utf8ToWide(path), {320, 240, 25, avi::kCodecH264}, audio), 0);
  writer.writeVideoChunk(kSets.data(), static_cast<uint32_t>(kSets.size()), 0,
                         CMJPGAVIWriter::kCodecData);
  writer.addCodecDataChunk();
  const int soundFrames = sound ? (frames * 40 + 63) / 64 : 0;
  int n = 0;
  auto soundUntil = [&](int ms) {
    for (; n < soundFrames && n * 64 <= ms; ++n) {
      const uint8_t bytes[3] = {0xA0, static_cast<uint8_t>(n), 0};
      writer.writeAudioChunk(bytes, 3);
    }
  };
  for (int i = 0; i < frames; ++i) {
    soundUntil(i * 40);
    const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    writer.writeVideoChunk(bytes, 2, 1 + i * kTicksPerSecond / 25, i % keyEvery == 0 ? 1 : 0);
  }
  soundUntil(frames * 40);
  writer.setRecordingTimeRange(1, 1 + static_cast<int64_t>(frames) * kTicksPerSecond / 25);
  EXPECT_EQ(writer.close(), 0u);
  return path;
}

struct Record {
  std::string file;
  int64_t begin;  // seconds after kT
  int64_t end;
};

std::string description(const std::vector<Record>& records, bool truncated = false, int limit = 0) {
  std::ostringstream out;
  out << R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)";
  for (size_t i = 0; i < records.size(); ++i) {
    out << (i ? "," : "") << R"({"begin": ")" << localText(kT + records[i].begin)
        << R"(", "end": ")" << localText(kT + records[i].end) << R"(", "file": ")"
        << records[i].file << R"("})";
  }
  out << "], \"truncated\": " << (truncated ? "true" : "false") << ", \"limit\": " << limit << "}}";
  return out.str();
}

struct Pulled {
  int32_t result = 0;
  int64_t pts = -1;
  std::vector<uint8_t> bytes;
  int32_t type = -9;
};

struct Player {
  ArchiveProducer* p = new ArchiveProducer();
  ~Player() { p->zelk_release(); }
  // One frame of `kind` (a zelk_frame_kind; -9 names none).
  Pulled pull(bool reverse = false, int32_t kind = -9) {
    Pulled out;
    out.type = kind;
    const char* data = nullptr;
    uint32_t size = 0;
    bool key = true;
    out.result = p->zelk_get_current_frame_ex(&out.pts, &data, &size, &out.type, &key, reverse);
    EXPECT_FALSE(key);
    if (data != nullptr) out.bytes.assign(data, data + size);
    return out;
  }
  void play(const std::string& text, int64_t from, int64_t to) {
    p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
    p->zelk_set_media_type(1);
    p->zelk_set_time_range(kT + from, kT + to);
  }
};

std::vector<uint8_t> frameBytes(int i) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
}

std::vector<uint8_t> soundBytes(int n) { return {0xA0, static_cast<uint8_t>(n), 0}; }

// What a caller takes of one kind from a pull on: results, time stamps and
// bytes, codec data and empty frames included, until the end (result 1).
std::vector<Pulled> pullToTheEnd(Player& player, int32_t kind) {
  std::vector<Pulled> got;
  for (Pulled f = player.pull(false, kind); f.result != 1; f = player.pull(false, kind)) {
    if (f.result < 0 || got.size() > 100000) {
      ADD_FAILURE() << "pull result " << f.result << " after " << got.size() << " frames";
      break;
    }
    got.push_back(f);
  }
  return got;
}

class ArchiveProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::useTimeZone("UTC"); }
  TempDir dir_;
};

TEST_F(ArchiveProducerTest, FreshProducerFiguresAndReferences) {
  auto* p = new ArchiveProducer();
  zelk_video_info video{};
  zelk_audio_info audio{};
  video.width = 5;
  ASSERT_TRUE(p->zelk_get_media_info(&video, &audio));
  EXPECT_EQ(video.codec, 3);
  EXPECT_EQ(video.width, 0);
  EXPECT_EQ(video.fps, 0.0);
  EXPECT_EQ(video.extradata, nullptr);
  EXPECT_EQ(audio.codec, -1);
  EXPECT_THROW(p->zelk_set_source_files(nullptr, 5), std::invalid_argument);
  const zelk_source_file one{"x", 0, 1};
  EXPECT_THROW(p->zelk_set_source_files(&one, 0), std::invalid_argument);
  EXPECT_NO_THROW(p->zelk_set_source_files(&one, 1));
  uint32_t count = 0;
  EXPECT_FALSE(p->zelk_get_source_files(nullptr, &count));
  EXPECT_EQ(p->zelk_close(), -1);
  EXPECT_EQ(p->zelk_add_ref(), 2);
  EXPECT_EQ(p->zelk_release(), 1);
  EXPECT_EQ(p->zelk_release(), 0);
}

// The paths handed out stay readable after a pull drops the record of a
// range whose file fails to open.
TEST_F(ArchiveProducerTest, SourceFilePathsOutliveAFailedRange) {
  const std::string missing = dir_.file("missing.avi");
  const std::string b = makeFile(dir_, "b.avi", 50);
  Player player;
  player.play(description({{missing, 0, 2}, {b, 2, 4}}), 0, 4);
  uint32_t count = 2;
  std::vector<zelk_source_file> files(2);
  ASSERT_TRUE(player.p->zelk_get_source_files(files.data(), &count));
  EXPECT_EQ(player.pull().result, 2);  // the missing file's range failed
  EXPECT_EQ(files[0].file, missing);
  EXPECT_EQ(files[1].file, b);
}

TEST_F(ArchiveProducerTest, PullsAcrossFilesWithAGapToTheEnd) {
  const std::string a = makeFile(dir_, "a.avi", 50);
  const std::string b = makeFile(dir_, "b.avi", 50);
  Player player;
  player.play(description({{a, 0, 2}, {b, 4, 6}}), 0, 6);
  EXPECT_EQ(player.p->zelk_get_duration(), 6000);
  uint32_t count = 0;
  ASSERT_TRUE(player.p->zelk_get_source_files(nullptr, &count));
  EXPECT_EQ(count, 3u);
  std::vector<zelk_source_file> files(3, zelk_source_file{"unchanged", 0, 0});
  uint32_t small = 2;
  EXPECT_FALSE(player.p->zelk_get_source_files(files.data(), &small));
  EXPECT_EQ(small, 2u);
  ASSERT_TRUE(player.p->zelk_get_source_files(files.data(), &count));
  EXPECT_EQ(files[0].file, a);
  EXPECT_STREQ(files[1].file, "unchanged");
  EXPECT_EQ(files[2].begin, kT + 4);

  Pulled first = player.pull();
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.bytes, kSets);
  EXPECT_EQ(first.pts, 0);
  zelk_video_info video{};
  zelk_audio_info audio{};
  player.p->zelk_get_media_info(&video, &audio);
  EXPECT_EQ(video.width, 320);
  EXPECT_EQ(video.fps, 25.0);
  EXPECT_EQ(video.frame_count, 50u);
  ASSERT_NE(video.extradata, nullptr);
  for (int i = 0; i < 50; ++i) {
    const Pulled f = player.pull();
    ASSERT_EQ(f.result, 0) << i;
    EXPECT_EQ(f.pts, 40 * i);
    EXPECT_EQ(f.bytes, frameBytes(i));
    EXPECT_EQ(f.type, i % 25 == 0 ? 1 : 0);
  }
  const Pulled second = player.pull();  // the gap is passed over
  EXPECT_EQ(second.result, 2);
  EXPECT_EQ(second.bytes, kSets);
  EXPECT_EQ(second.pts, 4000);
  // The codec data lent for the first file outlives the second file's.
  const char* lent = nullptr;
  int32_t lentSize = 0;
  video.extradata->get(&lent, &lentSize);
  EXPECT_EQ(std::vector<uint8_t>(lent, lent + lentSize), kSets);
  int64_t begin = 0, end = 0;
  player.p->zelk_get_skipped_range(&begin, &end);
  EXPECT_EQ(begin, 4000);
  EXPECT_EQ(end, 6000);
  for (int i = 0; i < 50; ++i) {
    const Pulled f = player.pull();
    ASSERT_EQ(f.result, 0) << i;
    EXPECT_EQ(f.pts, 4000 + 40 * i);
  }
  EXPECT_EQ(player.pull().result, 1);
  EXPECT_EQ(player.pull().result, 1);
}

TEST_F(ArchiveProducerTest, UnplayableFilesAreSkipped) {
  const std::string good = makeFile(dir_, "good.avi", 25);
  const std::string empty = dir_.file("empty.avi");
  std::ofstream(empty) << "not a recording";
  Player player;
  player.play(description({{dir_.file("missing.avi"), 0, 1}, {empty, 1, 2}, {good, 2, 3}}), 0, 3);
  const Pulled first = player.pull();
  EXPECT_EQ(first.result, 2);
  EXPECT_EQ(first.bytes, kSets);
  EXPECT_EQ(first.pts, 2000);
  EXPECT_EQ(player.p->timeline()->items().front().state, failed_record);
  EXPECT_EQ(player.pull().bytes, frameBytes(0));
}

// Readied as an element's start does, each kind's cursor opens the first
// recording it can play, or says at once that the span has none; the
// pictures' first pull still hands out that recording's codec data (2 after
// unplayable recordings were passed).
TEST_F(ArchiveProducerTest, ReadyOpensTheFirstPlayableRecording) {
  const std::string good = makeFile(dir_, "good.avi", 25, true);
  const std::string missing = dir_.file("missing.avi");
  const std::string pipe = dir_.file("pipe.avi");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<Record> records;
    int32_t ready;
    int32_t first;  // the first pull's result
  };
  for (const Case& c : {Case{"a good recording", {{good, 0, 1}}, 0, 0},
                        Case{"missing, then good", {{missing, 0, 1}, {good, 1, 2}}, 0, 2},
                        Case{"missing and a pipe", {{missing, 0, 1}, {pipe, 1, 2}}, 1, 1},
                        Case{"no recording", {}, 1, 1}}) {
    for (const int32_t kind : {zelk_video_frame, zelk_audio_frame}) {
      SCOPED_TRACE(std::string(c.name) + (kind == zelk_audio_frame ? ", sound" : ", pictures"));
      Player player;
      const std::string text = description(c.records);
      player.p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
      player.p->zelk_set_time_range(kT, kT + 2);
      EXPECT_EQ(player.p->zelk_open_first_ex(kind), c.ready);
      EXPECT_EQ(player.p->zelk_open_first_ex(kind), c.ready);  // opened once
      const Pulled first = player.pull(false, kind);
      EXPECT_EQ(first.result, c.first);
      if (c.first == 1) continue;
      const int64_t at = c.records.size() == 2 ? 1000 : 0;
      EXPECT_EQ(first.pts, at);
      EXPECT_EQ(first.bytes, kind == zelk_audio_frame ? soundBytes(0) : kSets);
      if (kind == zelk_video_frame) {
        EXPECT_EQ(player.pull(false, kind).bytes, frameBytes(0));
      }
    }
  }
}

TEST_F(ArchiveProducerTest, PauseKeepsFramesAndPlayReplaysThem) {
  Player player;
  player.play(description({{makeFile(dir_, "p.avi", 50), 0, 2}}), 0, 2);
  player.pull();  // codec data
  player.pull();
  const Pulled before = player.pull();  // frame 1
  player.p->zelk_pause();
  std::vector<Pulled> paused = {player.pull(), player.pull(), player.pull()};
  player.p->zelk_play(0);
  EXPECT_EQ(player.pull().bytes, before.bytes);
  for (const Pulled& f : paused) {
    const Pulled again = player.pull();
    EXPECT_EQ(again.bytes, f.bytes);
    EXPECT_EQ(again.pts, f.pts);
  }
  EXPECT_EQ(player.pull().bytes, frameBytes(5));
  // Pause and play with nothing between: the last frame once more.
  player.p->zelk_set_pre_paused(true);
  player.p->zelk_set_pre_paused(false);
  EXPECT_EQ(player.pull().bytes, frameBytes(5));
  EXPECT_EQ(player.pull().bytes, frameBytes(6));
  player.p->zelk_play(0);  // normal: nothing changes
  EXPECT_EQ(player.pull().bytes, frameBytes(7));
}

TEST_F(ArchiveProducerTest, SeeksLandOnKeyFramesAndPassEmptyRanges) {
  const std::string a = makeFile(dir_, "a.avi", 100);
  const std::string b = makeFile(dir_, "b.avi", 50);
  Player player;
  player.play(description({{a, 0, 4}, {b, 6, 8}}), 0, 10);
  player.pull();
  player.pull();
  EXPECT_EQ(player.p->zelk_do_seek(1200, false), 0);  // inside the open file
  Pulled f = player.pull();
  EXPECT_EQ(f.bytes, frameBytes(25));  // the key frame at or before it
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.pts, 1000);

  EXPECT_EQ(player.p->zelk_do_seek(5000, false), 0);  // the gap before b
  f = player.pull();
  EXPECT_EQ(f.result, 2);
  EXPECT_EQ(f.bytes, kSets);
  EXPECT_EQ(player.pull().bytes, frameBytes(0));

  // Refused at and past the span's end: playback goes on where it was.
  for (const int64_t target : {int64_t{10000}, int64_t{12000}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(player.p->zelk_do_seek(target, false), -1);
  }
  f = player.pull();
  EXPECT_EQ(f.bytes, frameBytes(1));
  EXPECT_EQ(f.pts, 6040);

  EXPECT_EQ(player.p->zelk_do_seek(3960, false), 0);  // back into a's last second
  f = player.pull();
  EXPECT_EQ(f.result, 0);  // the seek opened a: no codec data
  EXPECT_EQ(f.bytes, frameBytes(75));
  EXPECT_EQ(f.pts, 3000);
  EXPECT_EQ(player.p->zelk_do_seek(9000, false), 1);  // the empty last range
}

TEST_F(ArchiveProducerTest, ReversePlayGoesBackByKeyFramesWithPacing) {
  Player player;
  player.play(description({{makeFile(dir_, "r.avi", 75), 0, 3}}), 0, 3);
  player.p->zelk_set_speed(-32);
  EXPECT_EQ(player.p->zelk_get_speed(), -32.0);
  const Pulled first = player.pull(true);
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.pts, 3000);  // codec data at the range's end
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<uint8_t>> frames;
  for (Pulled f = player.pull(true); f.result == 0; f = player.pull(true)) frames.push_back(f.bytes);
  EXPECT_EQ(frames, (std::vector<std::vector<uint8_t>>{frameBytes(50), frameBytes(25), frameBytes(0)}));
  // 25 frames of 40 ms at speed 32 apart: at least 31 ms between frames.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(player.pull(true).result, 1);
}

TEST_F(ArchiveProducerTest, SpeedWaitsForAFileAndRefusesOutOfRange) {
  Player player;
  player.play(description({{makeFile(dir_, "s.avi", 250), 0, 10}}), 0, 10);
  player.p->zelk_set_speed(2);
  EXPECT_EQ(player.p->zelk_get_speed(), 2.0);
  // Refused with no file open and with one: every speed it would not play.
  const double inf = std::numeric_limits<double>::infinity();
  for (int open = 0; open < 2; ++open) {
    for (double refused :
         {std::nan(""), inf, -inf, 1e-300, -1e-300, -0.000001, 0.0, 0.2, -33.0, 40.0}) {
      SCOPED_TRACE(refused);
      player.p->zelk_set_speed(refused);
      EXPECT_EQ(player.p->zelk_get_speed(), 2.0);
    }
    player.pull();
    player.pull();
  }
  player.p->zelk_set_speed(8);  // key frames only from here
  EXPECT_EQ(player.pull().bytes, frameBytes(25));
  EXPECT_EQ(player.pull().bytes, frameBytes(50));
}

// Above speed 4 the pictures are the key frames from the one at or after
// a seek's target, each once (a fast play resumed where it stood does not
// start with the key frame it showed last), and each recording entered
// gives its first key frame after its codec data: two recordings of 4 s
// with one key frame each give one picture each.
TEST_F(ArchiveProducerTest, FastPlayGivesEachKeyFrameFromTheFirstOnce) {
  const std::string ten = makeFile(dir_, "ten.avi", 250);
  const std::string one = makeFile(dir_, "one.avi", 100, false, 100);
  using Picture = std::pair<int64_t, int>;  // pts, the recording's frame
  struct Case {
    const char* name;
    std::string json;
    int64_t to;
    int64_t seek;  // -1: none, play from the span's start
    double speed;
    std::vector<Picture> pictures;
  };
  const std::string tenSeconds = description({{ten, 0, 10}});
  const std::string twoShort = description({{one, 0, 4}, {one, 4, 8}});
  // The key frames of the 10 s recording from second `first` on.
  auto keyFramesFrom = [](int first) {
    std::vector<Picture> pictures;
    for (int second = first; second < 10; ++second) pictures.emplace_back(second * 1000, second * 25);
    return pictures;
  };
  const Case cases[] = {
      {"10 s, from 0", tenSeconds, 10, 0, 8, keyFramesFrom(0)},
      {"10 s, from 2 s", tenSeconds, 10, 2000, 8, keyFramesFrom(2)},
      {"10 s, from 2.5 s", tenSeconds, 10, 2500, 32, keyFramesFrom(3)},
      {"10 s, from 3.011 s", tenSeconds, 10, 3011, 8, keyFramesFrom(4)},
      {"10 s, from 9.5 s", tenSeconds, 10, 9500, 8, {}},
      {"one key frame each, at 8", twoShort, 8, -1, 8, {{0, 0}, {4000, 0}}},
      {"one key frame each, at 32", twoShort, 8, -1, 32, {{0, 0}, {4000, 0}}},
      {"one key frame each, from 2 s", twoShort, 8, 2000, 8, {{4000, 0}}},
      {"one key frame each, from 4 s", twoShort, 8, 4000, 8, {{4000, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Player player;
    player.play(c.json, 0, c.to);
    player.p->zelk_set_speed(c.speed);
    if (c.seek >= 0) {
      ASSERT_EQ(player.p->zelk_do_seek(c.seek, false), 0);
    }
    std::vector<Picture> pictures;
    for (const Pulled& f : pullToTheEnd(player, zelk_video_frame)) {
      if (f.bytes == kSets) continue;  // a recording's codec data
      EXPECT_EQ(f.type, 1);
      pictures.emplace_back(f.pts, f.bytes.empty() ? -1 : f.bytes[0]);
    }
    EXPECT_EQ(pictures, c.pictures);
  }
}

TEST_F(ArchiveProducerTest, RecordsQueryEdges) {
  const std::string a = makeFile(dir_, "a.avi", 25);
  struct Case {
    const char* name;
    json_provider_t provider;
    size_t items;
    int firstResult;
  };
  const std::vector<Case> cases = {
      {"no provider", nullptr, 1, 1},
      {"throwing provider", [](int64_t, int64_t) -> std::string { throw std::runtime_error("down"); },
       1, 1},
      {"not JSON", [](int64_t, int64_t) { return std::string("{oops"); }, 0, 1},
      {"top level array", [](int64_t, int64_t) { return std::string("[1]"); }, 0, 1},
      {"Records of the wrong type", [](int64_t, int64_t) { return std::string(R"({"Records": 5})"); },
       0, 1},
      {"no Records", [](int64_t, int64_t) { return std::string("{}"); }, 1, 1},
      {"one record", [a](int64_t, int64_t) { return description({{a, 0, 1}}); }, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Player player;
    player.p->zelk_set_json_provider(c.provider);
    player.p->zelk_set_media_type(1);
    EXPECT_NO_THROW(player.p->zelk_set_time_range(kT, kT + 1));
    EXPECT_EQ(player.p->timeline()->items().size(), c.items);
    EXPECT_EQ(player.pull().result, c.firstResult);
    EXPECT_NE(player.p->zelk_do_seek(500, false), -99);  // never throws
  }
}

// A record across the autumn clock change ends (in local wall-clock time)
// before it begins: the time line takes it as no recording.
TEST_F(ArchiveProducerTest, RecordEndingBeforeItsBeginIsLeftOut) {
  const std::string a = makeFile(dir_, "a.avi", 25);
  const std::string b = makeFile(dir_, "b.avi", 50);
  Player player;
  player.play(description({{a, 0, 1}, {b, 4, 2}}), 0, 5);
  for (const timeline_item& item : player.p->timeline()->items()) {
    EXPECT_LE(item.range.begin, item.range.end);
    if (item.state == record) {
      EXPECT_EQ(boost::any_cast<ArchiveProducer::archive_entry_info>(&item.payload)->file, a);
    }
  }
  std::vector<int64_t> pts;
  for (Pulled f = player.pull(); f.result == 0 || f.result == 2; f = player.pull()) {
    if (f.bytes != kSets) pts.push_back(f.pts);
  }
  ASSERT_EQ(pts.size(), 25u);  // a's frames alone, in order
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], static_cast<int64_t>(i) * 40);
}

TEST_F(ArchiveProducerTest, TruncatedAnswerKeepsOffsetsFromBegin) {
  Player player;
  const std::string a = makeFile(dir_, "a.avi", 25);
  player.p->zelk_set_json_provider(
      [&](int64_t, int64_t) { return description({{a, -5, 1}, {a, 2, 3}}, true, 2); });
  player.p->zelk_set_time_range(kT, kT + 10);
  const timeline_items& items = player.p->timeline()->items();
  std::vector<int> states;
  for (const auto& item : items) states.push_back(item.state);
  EXPECT_EQ(states, (std::vector<int>{record, not_loaded, record, not_loaded}));
  const auto* first = boost::any_cast<ArchiveProducer::archive_entry_info>(&items.front().payload);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->offset, -5000);
  EXPECT_EQ(first->duration, 6000);
}

TEST_F(ArchiveProducerTest, TimeZoneEastOfUtcShiftsTheSpan) {
  test_support::useTimeZone("<+03>-3");
  Player player;
  std::vector<int64_t> asked;
  player.p->zelk_set_json_provider([&](int64_t from, int64_t) {
    asked.push_back(from);
    return std::string("{}");
  });
  const int64_t from = 1700000000;
  player.p->zelk_set_time_range(from, from + 60);
  EXPECT_EQ(player.p->timeline()->span().begin, (from + 3 * 3600) * kTicksPerSecond);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), from);
  int64_t seconds = 0;
  player.p->zelk_offset_to_time(0, &seconds);
  EXPECT_EQ(seconds, from + 3 * 3600);
  test_support::useTimeZone("UTC");
}

// A span of 2-second recordings (50 pictures) laid one after another from
// the span's begin: 'S' with sound, 'N' without, '_' two seconds without
// recordings.
struct SharedSpan {
  std::string parts;
  std::string json;
  int64_t seconds = 0;
};

SharedSpan sharedSpan(const TempDir& dir, const std::string& parts) {
  SharedSpan span;
  span.parts = parts;
  std::vector<Record> records;
  for (size_t i = 0; i < parts.size(); ++i, span.seconds += 2) {
    if (parts[i] == '_') continue;
    if (parts[i] == 'X') {  // a recording that is not there
      records.push_back({dir.file("missing.avi"), span.seconds, span.seconds + 2});
      continue;
    }
    const std::string name = std::string(1, parts[i]) + std::to_string(i) + ".avi";
    records.push_back({makeFile(dir, name, 50, parts[i] == 'S'), span.seconds, span.seconds + 2});
  }
  span.json = description(records);
  return span;
}

Pulled expected(int32_t result, int64_t pts, std::vector<uint8_t> bytes, int32_t type) {
  Pulled f;
  f.result = result;
  f.pts = pts;
  f.bytes = std::move(bytes);
  f.type = type;
  return f;
}

// Every picture of the span in order: each recording's codec data, then
// its 50 pictures; the first after a stretch without recordings (or one
// whose recording is missing) says so (2).
std::vector<Pulled> everyPicture(const std::string& parts) {
  std::vector<Pulled> out;
  bool gap = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t at = static_cast<int64_t>(i) * 2000;
    if (parts[i] == '_' || parts[i] == 'X') {
      gap = true;
      continue;
    }
    out.push_back(expected(gap ? 2 : 0, at, kSets, zelk_key_frame));
    gap = false;
    for (int n = 0; n < 50; ++n)
      out.push_back(expected(0, at + 40 * n, frameBytes(n), n % 25 == 0));
  }
  return out;
}

// Every sound frame of the span in order (32 frames of 64 ms a recording),
// and for a recording without sound one empty frame stamped with its end.
std::vector<Pulled> everySoundFrame(const std::string& parts) {
  std::vector<Pulled> out;
  bool gap = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int64_t at = static_cast<int64_t>(i) * 2000;
    if (parts[i] == '_' || parts[i] == 'X') {
      gap = true;
      continue;
    }
    if (parts[i] == 'N') out.push_back(expected(gap ? 2 : 0, at + 2000, {}, zelk_audio_frame));
    for (int n = 0; parts[i] == 'S' && n < 32; ++n) {
      out.push_back(expected(gap && n == 0 ? 2 : 0, at + 64 * n, soundBytes(n), zelk_audio_frame));
    }
    gap = false;
  }
  return out;
}

void expectFrames(const std::vector<Pulled>& got, const std::vector<Pulled>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(got[i].result, want[i].result);
    EXPECT_EQ(got[i].pts, want[i].pts);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
  }
}

void shareSpan(Player& player, const SharedSpan& span) {
  const std::string text = span.json;
  player.p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
  player.p->zelk_set_time_range(kT, kT + span.seconds);
}

// Gives the index entry of the n-th chunk `chunk` of a recording (codec
// data not counted) a size that runs past the file's end.
void damageIndexEntry(const std::string& path, const char* chunk, int n) {
  std::string bytes = test_support::readFile(path);
  auto at = [&](size_t i) { return reinterpret_cast<const uint8_t*>(&bytes[i]); };
  int seen = 0;
  for (size_t e = 4348 + avi::readU32(at(4344)) + 8; e + 16 <= bytes.size(); e += 16) {
    if (bytes.compare(e, 4, chunk) != 0 || bytes.compare(e + 4, 4, "extr") == 0) continue;
    if (seen++ != n) continue;
    for (int b = 0; b < 4; ++b) bytes[e + 12 + b] = static_cast<char>(0xF0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  ADD_FAILURE() << "no chunk " << chunk << " " << n << " in " << path;
}

// A frame whose index entry cannot be read costs no more than itself: the
// pictures go on from the next key frame (none is decoded against a missing
// reference), or from the next recording when no key frame follows; the
// sound goes on with its next frame.
TEST_F(ArchiveProducerTest, UnreadableFramesArePassedOver) {
  const std::string first = makeFile(dir_, "d1.avi", 50, true);
  const std::string second = makeFile(dir_, "d2.avi", 50, true);
  damageIndexEntry(first, "00dc", 10);
  damageIndexEntry(first, "01wb", 5);
  damageIndexEntry(second, "00dc", 25);  // the last key frame
  Player player;
  const std::string text = description({{first, 0, 2}, {second, 2, 4}});
  player.p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
  player.p->zelk_set_time_range(kT, kT + 4);
  std::vector<Pulled> pictures;
  std::vector<Pulled> sound;
  for (int file = 0; file < 2; ++file) {
    const int64_t at = file * 2000;
    pictures.push_back(expected(0, at, kSets, zelk_key_frame));
    for (int n = 0; n < 50; ++n) {
      const bool lost = file == 0 ? n >= 10 && n < 25 : n >= 25;
      if (!lost) pictures.push_back(expected(0, at + 40 * n, frameBytes(n), n % 25 == 0));
    }
    for (int n = 0; n < 32; ++n) {
      if (file == 0 && n == 5) continue;
      sound.push_back(expected(0, at + 64 * n, soundBytes(n), zelk_audio_frame));
    }
  }
  expectFrames(pullToTheEnd(player, zelk_video_frame), pictures);
  expectFrames(pullToTheEnd(player, zelk_audio_frame), sound);
  // Backwards, key frames only: the bad key frame passes to the one before.
  Player back;
  back.p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
  back.p->zelk_set_time_range(kT, kT + 4);
  back.p->zelk_set_speed(-32);
  ASSERT_EQ(back.p->zelk_do_seek(3999, true), 0);  // the span's last frame
  std::vector<std::vector<uint8_t>> keys;
  for (Pulled f = back.pull(true); f.result == 0; f = back.pull(true)) {
    if (f.bytes != kSets) keys.push_back(f.bytes);
  }
  EXPECT_EQ(keys, (std::vector<std::vector<uint8_t>>{frameBytes(0), frameBytes(25), frameBytes(0)}));
}

// The audio element starts first (its caps from the first recording's
// header) and takes one frame; then the video element pulls to the end,
// then the audio element. Each gets every frame of its kind in order,
// whatever mix of recordings the span holds. A recording that the sound
// side failed to open first is passed over by the pictures too.
TEST_F(ArchiveProducerTest, SoundFirstThenPicturesEachKindGetsEveryFrame) {
  for (const std::string parts : {"SS", "NN", "SNS", "NSN", "N_SN", "XSS", "SXS"}) {
    SCOPED_TRACE(parts);
    const SharedSpan span = sharedSpan(dir_, parts);
    Player player;
    shareSpan(player, span);
    zelk_video_info video{};
    zelk_audio_info audio{};
    ASSERT_TRUE(player.p->zelk_get_media_info(&video, &audio));
    const char first = parts[parts.find_first_not_of("X_")];
    EXPECT_EQ(audio.codec, first == 'S' ? audio::aac : audio::none);
    EXPECT_EQ(audio.sampling_frequency, first == 'S' ? 16000 : 0);
    std::vector<Pulled> sound = {player.pull(false, zelk_audio_frame)};
    const std::vector<Pulled> pictures = pullToTheEnd(player, zelk_video_frame);
    for (Pulled& f : pullToTheEnd(player, zelk_audio_frame)) sound.push_back(std::move(f));
    expectFrames(pictures, everyPicture(parts));
    expectFrames(sound, everySoundFrame(parts));
  }
}

// A seek moves the cursor of the kind that asks: seeking the pictures twice
// to the same place, with the sound silent between (an audio element in
// "no-audio" never pulls), plays from that place both times.
TEST_F(ArchiveProducerTest, RepeatedSeekToTheSameOffsetWhileTheSoundIsSilent) {
  const SharedSpan span = sharedSpan(dir_, "NNN");
  struct Case {
    const char* name;
    std::function<int32_t(IVRArchiveProducer*, int64_t)> seek;
  };
  const Case cases[] = {
      {"the pictures' cursor",
       [](IVRArchiveProducer* p, int64_t ms) {
         return p->zelk_do_seek_ex(ms, false, zelk_video_frame);
       }},
      {"every cursor",
       [](IVRArchiveProducer* p, int64_t ms) { return p->zelk_do_seek(ms, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Player player;
    shareSpan(player, span);
    zelk_audio_info audio{};
    player.p->zelk_get_media_info(nullptr, &audio);
    ASSERT_EQ(audio.codec, audio::none);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(c.seek(player.p, 2000), 0);
      Pulled f = player.pull(false, zelk_video_frame);
      EXPECT_EQ(f.pts, 2000);  // the key frame of b's first second
      EXPECT_EQ(f.bytes, frameBytes(0));
      EXPECT_EQ(f.type, zelk_key_frame);
      while (f.result == 0 && f.pts < 5960) f = player.pull(false, zelk_video_frame);
      EXPECT_EQ(f.pts, 5960);
    }
  }
}

// Two elements' threads on one producer: each pulls its own kind to the end
// and then seeks its own cursor into the last recording and pulls again,
// while asking the shared figures (speed, duration, skipped range, time
// conversions, media info). Each gets every frame of its kind, in order,
// both times, whatever the other does meanwhile.
TEST_F(ArchiveProducerTest, TwoThreadsSharingOneProducerEachGetEveryFrameOfTheirKind) {
  const SharedSpan span = sharedSpan(dir_, "S_NS");
  Player player;
  shareSpan(player, span);
  auto play = [&](int32_t kind, std::vector<Pulled>* first, std::vector<Pulled>* again) {
    IVRArchiveProducer* p = player.p;
    zelk_video_info video{};
    zelk_audio_info audio{};
    p->zelk_get_media_info(&video, &audio);
    for (Pulled f = player.pull(false, kind); f.result != 1; f = player.pull(false, kind)) {
      if (f.result < 0 || first->size() > 1000) break;
      first->push_back(f);
      int64_t begin = 0, end = 0, offset = 0, seconds = 0;
      p->zelk_set_speed(p->zelk_get_speed());
      p->zelk_get_skipped_range(&begin, &end);
      p->zelk_time_to_offset(kT + 1, &offset);
      p->zelk_offset_to_time(p->zelk_get_duration() / 2, &seconds);
      p->zelk_get_media_info(&video, &audio);
    }
    if (p->zelk_do_seek_ex(6000, false, kind) != 0) return;
    *again = pullToTheEnd(player, kind);
  };
  std::vector<Pulled> pictures, picturesAgain, sound, soundAgain;
  std::thread soundThread(play, zelk_audio_frame, &sound, &soundAgain);
  play(zelk_video_frame, &pictures, &picturesAgain);
  soundThread.join();
  expectFrames(pictures, everyPicture(span.parts));
  expectFrames(sound, everySoundFrame(span.parts));
  // After the seek: the last recording's file was opened by the seek, so
  // no codec data.
  std::vector<Pulled> lastPictures = everyPicture("S");
  lastPictures.erase(lastPictures.begin());
  for (Pulled& f : lastPictures) f.pts += 6000;
  std::vector<Pulled> lastSound = everySoundFrame("S");
  for (Pulled& f : lastSound) f.pts += 6000;
  expectFrames(picturesAgain, lastPictures);
  expectFrames(soundAgain, lastSound);
}

// The pictures play back at speed -8 over four recordings with sound (a
// key frame a second: one picture every 125 ms) while the sound side, on
// its own thread, takes its frames and after the second picture seeks its
// own kind and stops pulling, as the sound element does in reverse. The
// pictures keep their pace and the pause cache stays as in any play.
TEST_F(ArchiveProducerTest, SoundSideStoppingDoesNotTouchReversePictures) {
  const SharedSpan span = sharedSpan(dir_, "SSSS");
  Player player;
  shareSpan(player, span);
  player.p->zelk_set_speed(-8);
  ASSERT_EQ(player.p->zelk_do_seek_ex(span.seconds * 1000 - 1, true, zelk_video_frame), 0);
  std::mutex lock;
  std::condition_variable changed;
  int pictures = 0;
  std::thread sound([&] {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(player.pull(false, zelk_audio_frame).result, 0);
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return pictures >= 2; });
    EXPECT_EQ(player.p->zelk_do_seek_ex(0, false, zelk_audio_frame), 0);
    EXPECT_EQ(player.pull(false, zelk_audio_frame).bytes, soundBytes(0));
  });
  std::vector<int64_t> pts;
  // The pace counts from inside the pull that gives the first picture: the
  // clock is read before each pull, so the span measured is never shorter.
  std::chrono::steady_clock::time_point first;
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    const Pulled f = player.pull(true, zelk_video_frame);
    if (f.result == 1) break;
    ASSERT_GE(f.result, 0);
    if (f.bytes == kSets) continue;  // each recording's codec data
    if (pts.empty()) first = asked;
    pts.push_back(f.pts);
    std::lock_guard<std::mutex> hold(lock);
    ++pictures;
    changed.notify_all();
  }
  const auto elapsed = std::chrono::steady_clock::now() - first;
  sound.join();
  EXPECT_EQ(pts, (std::vector<int64_t>{7000, 6000, 5000, 4000, 3000, 2000, 1000, 0}));
  // The first two pictures after the seek without a wait, then six waits
  // of 25 pictures x 40 ms / 8.
  EXPECT_GE(elapsed, std::chrono::milliseconds(750));
  EXPECT_EQ(player.p->pause_cache().size(), 1u);  // the last picture, as in any play
  EXPECT_EQ(player.p->pause_cache().state(), pause_frame_cache::normal);
}

// A frame handed out stays valid while another thread pulls the other kind.
TEST_F(ArchiveProducerTest, AFrameStaysValidWhileTheOtherKindIsPulled) {
  const SharedSpan span = sharedSpan(dir_, "S");
  Player player;
  shareSpan(player, span);
  player.pull(false, zelk_video_frame);  // codec data
  const char* data = nullptr;
  uint32_t size = 0;
  int64_t pts = 0;
  int32_t type = zelk_video_frame;
  bool key = false;
  ASSERT_EQ(player.p->zelk_get_current_frame_ex(&pts, &data, &size, &type, &key, false), 0);
  const std::vector<uint8_t> mine(data, data + size);
  std::thread other([&] {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(player.pull(false, zelk_audio_frame).bytes, soundBytes(i));
  });
  other.join();
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), mine);
}

// Pipes named as recordings are passed over at once: a pipe's opening for
// reading would wait for a writer, and nothing writes. The sound side plays
// every frame of the good recording and ends, and the media figures answer
// meanwhile.
TEST_F(ArchiveProducerTest, PipesNamedAsRecordingsArePassedOverAtOnce) {
  const std::string sound = makeFile(dir_, "S0.avi", 50, true);
  const std::string first = dir_.file("held1.avi");
  const std::string second = dir_.file("held2.avi");
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
  Player player;
  const std::string text = description({{sound, 0, 2}, {first, 2, 4}, {second, 4, 6}});
  player.p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
  player.p->zelk_set_time_range(kT, kT + 6);
  zelk_video_info video{};
  zelk_audio_info audio{};
  ASSERT_TRUE(player.p->zelk_get_media_info(&video, &audio));
  ASSERT_EQ(audio.codec, audio::aac);
  auto soundSide =
      std::async(std::launch::async, [&] { return pullToTheEnd(player, zelk_audio_frame); });
  auto figures = std::async(std::launch::async, [&] {
    zelk_video_info v{};
    zelk_audio_info a{};
    player.p->zelk_get_media_info(&v, &a);
    return a.codec;
  });
  ASSERT_EQ(soundSide.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a pull waits in a pipe's opening";
  EXPECT_EQ(figures.get(), audio::aac);
  expectFrames(soundSide.get(), everySoundFrame("S"));
}

// A records service with a limit: it answers at most `limit` of the
// records that meet the asked span (truncated when more would). Every call
// after the first (the new span's) waits at a gate the test opens; the
// gate counts the calls held there.
class GatedRecords {
 public:
  GatedRecords(std::vector<Record> records, size_t limit)
      : records_(std::move(records)), limit_(limit) {}
  ~GatedRecords() { open(); }

  json_provider_t provider() {
    return [this](int64_t from, int64_t to) {
      std::vector<Record> met;
      bool truncated = false;
      for (const Record& r : records_) {
        if (kT + r.end <= from || kT + r.begin >= to) continue;
        if (met.size() == limit_) {
          truncated = true;
          break;
        }
        met.push_back(r);
      }
      std::unique_lock<std::mutex> hold(lock_);
      if (calls_++ > 0) {
        ++held_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return open_; });
      }
      return description(met, truncated, static_cast<int>(limit_));
    };
  }
  // True once `n` calls are held at the gate (false after 20 seconds).
  bool held(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return held_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  const std::vector<Record> records_;
  const size_t limit_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int calls_ = 0;
  int held_ = 0;
};

// Three recordings with sound, of which a first answer with a limit of two
// brings the first two: the third is loaded when a cursor reaches it.
std::vector<Record> threeRecordings(const TempDir& dir) {
  std::vector<Record> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(
        {makeFile(dir, "S" + std::to_string(i) + ".avi", 50, true), 2 * i, 2 * i + 2});
  }
  return records;
}

// While the pictures' cursor waits for the records of the third recording,
// the sound plays the two recordings already loaded and the shared figures
// answer; once the records come, each kind plays every frame of the span,
// and the sound, going on after the pictures, finds them loaded.
TEST_F(ArchiveProducerTest, ASlowRecordsLoadHoldsUpOnlyTheCursorThatWaitsForIt) {
  const std::vector<Record> records = threeRecordings(dir_);
  GatedRecords service(records, 2);
  Player player;
  player.p->zelk_set_json_provider(service.provider());
  player.p->zelk_set_time_range(kT, kT + 6);
  auto pictures =
      std::async(std::launch::async, [&] { return pullToTheEnd(player, zelk_video_frame); });
  ASSERT_TRUE(service.held(1)) << "the pictures never reached the third recording";
  auto others = std::async(std::launch::async, [&] {
    std::vector<Pulled> sound;
    for (int i = 0; i < 64; ++i) sound.push_back(player.pull(false, zelk_audio_frame));
    IVRArchiveProducer* p = player.p;
    int64_t begin = 0, end = 0, offset = 0, seconds = 0;
    EXPECT_EQ(p->zelk_get_speed(), 1.0);
    EXPECT_EQ(p->zelk_get_duration(), 6000);
    EXPECT_TRUE(p->zelk_time_to_offset(kT + 3, &offset));
    EXPECT_EQ(offset, 3000);
    EXPECT_TRUE(p->zelk_offset_to_time(3000, &seconds));
    EXPECT_EQ(seconds, kT + 3);
    p->zelk_get_skipped_range(&begin, &end);
    EXPECT_EQ(end, 4000);  // the sound's range: the second recording
    zelk_video_info video{};
    zelk_audio_info audio{};
    EXPECT_TRUE(p->zelk_get_media_info(&video, &audio));
    EXPECT_EQ(audio.codec, audio::aac);
    return sound;
  });
  const std::future_status answered = others.wait_for(std::chrono::seconds(20));
  const int callsMeanwhile = service.calls();
  service.open();
  ASSERT_EQ(answered, std::future_status::ready)
      << "the sound or the figures wait for the records load";
  EXPECT_EQ(callsMeanwhile, 2);
  std::vector<Pulled> sound = others.get();
  expectFrames(pictures.get(), everyPicture("SSS"));
  for (Pulled& f : pullToTheEnd(player, zelk_audio_frame)) sound.push_back(std::move(f));
  expectFrames(sound, everySoundFrame("SSS"));
  EXPECT_EQ(service.calls(), 2);
}

// Both kinds reach the third recording's records, not loaded yet, at once
// (by a pull or by a seek): both load them, one splices them in, and the
// time line holds each recording once; each kind plays every frame of it.
TEST_F(ArchiveProducerTest, TwoKindsLoadingTheSameRecordsSpliceThemInOnce) {
  const std::vector<Record> records = threeRecordings(dir_);
  for (const bool soundSeeks : {false, true}) {
    SCOPED_TRACE(soundSeeks ? "the sound seeks into it" : "both pull into it");
    GatedRecords service(records, 2);
    Player player;
    player.p->zelk_set_json_provider(service.provider());
    player.p->zelk_set_time_range(kT, kT + 6);
    auto pictures =
        std::async(std::launch::async, [&] { return pullToTheEnd(player, zelk_video_frame); });
    auto sound = std::async(std::launch::async, [&] {
      if (soundSeeks) {
        EXPECT_EQ(player.p->zelk_do_seek_ex(4000, false, zelk_audio_frame), 0);
      }
      return pullToTheEnd(player, zelk_audio_frame);
    });
    const bool both = service.held(2);
    service.open();
    ASSERT_TRUE(both) << "one kind's load waits for the other's";
    expectFrames(pictures.get(), everyPicture("SSS"));
    std::vector<Pulled> third = everySoundFrame("S");
    for (Pulled& f : third) f.pts += 4000;
    expectFrames(sound.get(), soundSeeks ? third : everySoundFrame("SSS"));
    std::vector<std::tuple<int64_t, int64_t, std::string>> got;
    for (const timeline_item& item : player.p->timeline()->items()) {
      ASSERT_EQ(item.state, record);
      got.emplace_back(
          item.range.begin, item.range.end,
          boost::any_cast<const ArchiveProducer::archive_entry_info&>(item.payload).file);
    }
    std::vector<std::tuple<int64_t, int64_t, std::string>> want;
    for (const Record& r : records) {
      want.emplace_back((kT + r.begin) * kTicksPerSecond, (kT + r.end) * kTicksPerSecond, r.file);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(service.calls(), 3);
  }
}

TEST(ArchiveProducerLibrary, ExportsEntryPointsOnlySharesOneCache) {
  const std::string lib =
      std::string(std::getenv("VELMO_BUILD_DIR")) + "/lib/libvr_archive_producer.so";
  int status = -1;
  std::istringstream out(
      test_support::runCommand("nm -D --defined-only " + lib + " | awk '{print $3}'", &status));
  ASSERT_EQ(status, 0);
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) names.insert(line);
  }
  EXPECT_EQ(names, (std::set<std::string>{"create_archive_producer", "get_archive_cache"}));
}

}  // namespace
