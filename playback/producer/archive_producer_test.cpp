#include "playback/producer/archive_producer.h"

#include <cmath>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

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
// a key frame every 25.
std::string makeFile(const TempDir& dir, const std::string& name, int frames) {
  const std::string path = dir.file(name);
  CMJPGAVIWriter writer;
  EXPECT_EQ(writer.create(platform::utf8ToWide(path), {320, 240, 25, avi::kCodecH264}, {0, 0, 0, 0}),
            0);
  writer.writeVideoChunk(kSets.data(), static_cast<uint32_t>(kSets.size()), 0,
                         CMJPGAVIWriter::kCodecData);
  writer.addCodecDataChunk();
  for (int i = 0; i < frames; ++i) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    writer.writeVideoChunk(bytes, 2, 1 + i, i % 25 == 0 ? 1 : 0);
  }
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
  Pulled pull(bool reverse = false) {
    Pulled out;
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
  player.p->zelk_set_speed(std::nan(""));  // refused also while no file is open
  EXPECT_EQ(player.p->zelk_get_speed(), 2.0);
  player.pull();
  player.pull();
  player.p->zelk_set_speed(40);
  EXPECT_EQ(player.p->zelk_get_speed(), 2.0);
  player.p->zelk_set_speed(8);  // key frames only from here
  EXPECT_EQ(player.pull().bytes, frameBytes(25));
  EXPECT_EQ(player.pull().bytes, frameBytes(50));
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

// Two callers sharing one producer, one taking pictures and one sound (as
// the video and the audio element do), each at its own pace: each gets every
// frame of its kind in order; a seek moves both, and the same seek repeated
// by the second caller before it took anything changes nothing.
TEST_F(ArchiveProducerTest, SharingCallersGetEveryFrameOfTheirKind) {
  // 2 s: 50 pictures (40 ms) and 32 AAC frames (64 ms at 16 kHz), stored in
  // time order.
  const std::string path = dir_.file("s.avi");
  {
    CMJPGAVIWriter writer;
    ASSERT_EQ(writer.create(platform::utf8ToWide(path), {320, 240, 25, avi::kCodecH264},
                            {255, 16, 16000, 64000}),
              0);
    writer.writeVideoChunk(kSets.data(), static_cast<uint32_t>(kSets.size()), 0,
                           CMJPGAVIWriter::kCodecData);
    writer.addCodecDataChunk();
    int audio = 0;
    for (int i = 0; i < 50; ++i) {
      for (; audio < 32 && audio * 64 <= i * 40; ++audio) {
        const uint8_t bytes[3] = {0xA0, static_cast<uint8_t>(audio), 0};
        writer.writeAudioChunk(bytes, 3);
      }
      const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
      writer.writeVideoChunk(bytes, 2, 1 + i * kTicksPerSecond / 25, i % 25 == 0 ? 1 : 0);
    }
    for (; audio < 32; ++audio) {
      const uint8_t bytes[3] = {0xA0, static_cast<uint8_t>(audio), 0};
      writer.writeAudioChunk(bytes, 3);
    }
    writer.setRecordingTimeRange(1, 1 + 2 * kTicksPerSecond);
    ASSERT_EQ(writer.close(), 0u);
  }
  Player player;
  player.play(description({{path, 0, 2}}), 0, 2);
  player.p->zelk_set_media_type(3);
  auto pullKind = [&](int32_t kind) {
    Pulled out;
    out.type = kind;
    const char* data = nullptr;
    uint32_t size = 0;
    out.result =
        player.p->zelk_get_current_frame_ex(&out.pts, &data, &size, &out.type, nullptr, false);
    if (data != nullptr) out.bytes.assign(data, data + size);
    return out;
  };
  // Three pictures for each sound frame until both kinds end.
  auto pullBoth = [&](std::vector<Pulled>* video, std::vector<Pulled>* audio) {
    bool videoEnded = false, audioEnded = false;
    while (!videoEnded || !audioEnded) {
      for (int i = 0; i < 3 && !videoEnded; ++i) {
        Pulled got = pullKind(zelk_video_frame);
        videoEnded = got.result == 1;
        if (!videoEnded) video->push_back(got);
      }
      if (!audioEnded) {
        Pulled got = pullKind(zelk_audio_frame);
        audioEnded = got.result == 1;
        if (!audioEnded) audio->push_back(got);
      }
    }
  };
  auto expectPictures = [](const std::vector<Pulled>& got, int first) {
    ASSERT_EQ(got.size(), static_cast<size_t>(50 - first));
    for (size_t i = 0; i < got.size(); ++i) {
      const int n = first + static_cast<int>(i);
      EXPECT_EQ(got[i].type, n % 25 == 0 ? 1 : 0) << "picture " << n;
      EXPECT_EQ(got[i].pts, n * 40) << "picture " << n;
      EXPECT_EQ(got[i].bytes, frameBytes(n)) << "picture " << n;
    }
  };
  auto expectSound = [](const std::vector<Pulled>& got, int first) {
    ASSERT_EQ(got.size(), static_cast<size_t>(32 - first));
    for (size_t i = 0; i < got.size(); ++i) {
      const int n = first + static_cast<int>(i);
      EXPECT_EQ(got[i].type, 2) << "sound " << n;
      EXPECT_EQ(got[i].pts, n * 64) << "sound " << n;
      EXPECT_EQ(got[i].bytes, (std::vector<uint8_t>{0xA0, static_cast<uint8_t>(n), 0}))
          << "sound " << n;
    }
  };
  {
    SCOPED_TRACE("from the start");
    std::vector<Pulled> video, audio;
    pullBoth(&video, &audio);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().bytes, kSets);  // the codec data comes first
    video.erase(video.begin());
    expectPictures(video, 0);
    expectSound(audio, 0);
  }
  {
    SCOPED_TRACE("after a seek to 1.1 s, asked by both");
    ASSERT_EQ(player.p->zelk_do_seek(1100, false), 0);
    std::vector<Pulled> video{pullKind(zelk_video_frame)}, audio;
    ASSERT_EQ(player.p->zelk_do_seek(1100, false), 0);
    pullBoth(&video, &audio);
    expectPictures(video, 25);  // from the key frame at 1 s
    expectSound(audio, 15);     // from the frame sounding then (960 ms)
  }
}

TEST_F(ArchiveProducerTest, AFrameStaysValidWhileAnotherThreadPulls) {
  Player player;
  player.play(description({{makeFile(dir_, "t.avi", 25), 0, 1}}), 0, 1);
  player.pull();
  const char* data = nullptr;
  uint32_t size = 0;
  int64_t pts = 0;
  int32_t type = 0;
  bool key = false;
  ASSERT_EQ(player.p->zelk_get_current_frame_ex(&pts, &data, &size, &type, &key, false), 0);
  const std::vector<uint8_t> mine(data, data + size);
  std::thread other([&] { player.pull(); player.pull(); });
  other.join();
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), mine);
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
