// AviBox through its exports: writer-to-reader round trips, the reader's
// answers at its edges, corrupt files, and the library's dynamic symbols.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "playback/avi/avi_layout.h"
#include "playback/avi/iavibox.h"
#include "tests/support/media_samples.h"
#include "tests/support/recording_index.h"

using test_support::TempDir;

namespace {

// One second in the writer's timestamp units: 10,000,000 ticks of 100 ns, so a 25 fps frame lasts
// kSecond / 25 = 400,000 ticks.
constexpr int64_t kSecond = 10000000;
// The timestamp of every recording's first frame; each later frame's time is this plus its offset.
constexpr int64_t kBase = 638000000000000000;

// Widens byte by byte, so the wide path matches the narrow one only for ASCII text.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Releases a box through its Destroy rather than delete, so a Box frees it even when an assertion
// leaves the test early.
struct BoxDeleter {
  void operator()(IAviBox* box) const { box->Destroy(); }
};
using Box = std::unique_ptr<IAviBox, BoxDeleter>;
Box newBox() { return Box(GetAvi()); }

// Owns a buffer that a read filled and hands it back through FreeBuffer at scope end, so every
// frame read is returned even when an assertion fails.
struct Buffer {
  uint8_t* data = nullptr;
  unsigned size = 0;
  ~Buffer() { FreeBuffer(data); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data, data + size); }
};

// What a recording was given and the writer accepted, which are the expected answers when it is
// read back; keys[i] tells whether video[i] went in as a key frame, and audio holds only the
// frames WriteAudioFrame took.
struct Recording {
  std::string path;
  std::vector<std::vector<uint8_t>> video;
  std::vector<bool> keys;
  std::vector<std::vector<uint8_t>> audio;
  std::vector<uint8_t> codecData;
};

// Writes a recording through IAviBox: codec data, then the frames with the
// audio interleaved, one frame per 1/25 s.
Recording record(const TempDir& dir, const std::string& name, const test_support::H264Sample& h264,
                 const std::vector<std::vector<uint8_t>>& audio, avi_audio_params audioParams,
                 bool closeIt = true) {
  Recording r;
  r.path = dir.file(name);
  r.codecData = h264.parameterSets;
  Box box = newBox();
  const avi_video_params video = {320, 240, 25, avi::kCodecH264};
  EXPECT_TRUE(box->CreateVideoFile(wide(r.path).c_str(), &video, &audioParams));
  EXPECT_TRUE(box->WriteExtraData(r.codecData.data(), static_cast<int>(r.codecData.size())));
  // The next audio frame to write; it persists across video frames so that each audio frame is
  // written once.
  size_t a = 0;
  for (size_t i = 0; i < h264.frames.size(); ++i) {
    const auto& f = h264.frames[i];
    EXPECT_TRUE(box->WriteVideoFrame(f.data.data(), static_cast<int>(f.data.size()),
                                     kBase + static_cast<int64_t>(i) * kSecond / 25, f.key ? 1 : 0));
    r.video.push_back(f.data);
    r.keys.push_back(f.key);
    // Writes each audio frame whose start, a x 1024 / 48000 s, is at or before video frame i's
    // time, i / 25 s, cross-multiplied to stay in integers. At i = 0 only frame 0 goes in; at i =
    // 1 frame 1 does (25600 <= 48000), while frame 2 (51200) waits for i = 2.
    for (; a < audio.size() && a * 1024 * 25 <= i * 48000; ++a) {
      // A refused frame is left out of r.audio, so the expected count is what the writer took; at
      // 44.1 kHz the cases expect none.
      if (box->WriteAudioFrame(audio[a].data(), static_cast<int>(audio[a].size()), 0, 0)) {
        r.audio.push_back(audio[a]);
      }
    }
  }
  if (!closeIt) {
    // The file as a recorder that crashed now would leave it.
    const std::string crashed = r.path + ".crashed";
    // The copy is taken before Close, so it lacks whatever Close writes; the box still closes the
    // original, and the returned path names the copy.
    std::filesystem::copy_file(r.path, crashed);
    EXPECT_TRUE(box->Close());
    r.path = crashed;
    return r;
  }
  EXPECT_TRUE(box->Close());
  return r;
}

// Reads r back through a fresh box and checks the headers, both frame counts, every frame's bytes
// and key flag, and the codec data; audioType is what GetAudioType must answer.
void expectReadsBack(const Recording& r, int audioType) {
  Box box = newBox();
  ASSERT_TRUE(box->OpenVideoFile(wide(r.path).c_str()));
  EXPECT_EQ(box->GetVideoCodec(), avi::kCodecH264);
  EXPECT_EQ(box->GetWidth(), 320);
  EXPECT_EQ(box->GetHeight(), 240);
  EXPECT_EQ(box->GetAudioType(), audioType);
  ASSERT_EQ(box->GetVideoFrameCount(), static_cast<int>(r.video.size()));
  ASSERT_EQ(box->GetAudioFrameCount(), static_cast<int>(r.audio.size()));
  for (size_t i = 0; i < r.video.size(); ++i) {
    Buffer b;
    int key = -1;
    ASSERT_TRUE(box->GetVideoFrame(static_cast<int>(i), &b.data, &b.size, &key)) << i;
    EXPECT_EQ(b.bytes(), r.video[i]) << i;
    EXPECT_EQ(key, r.keys[i] ? 1 : 0) << i;
  }
  for (size_t i = 0; i < r.audio.size(); ++i) {
    Buffer b;
    ASSERT_TRUE(box->GetAudioFrame(static_cast<int>(i), &b.data, &b.size)) << i;
    EXPECT_EQ(b.bytes(), r.audio[i]) << i;
  }
  Buffer extra;
  int size = 0;
  ASSERT_TRUE(box->ReadExtraData(&extra.data, &size));
  // ReadExtraData reports its size through an int, so the size is moved into the Buffer for
  // bytes().
  extra.size = static_cast<unsigned>(size);
  EXPECT_EQ(extra.bytes(), r.codecData);
  EXPECT_TRUE(box->Close());
}

class AviBoxRoundTrip : public ::testing::Test {
 protected:
  // The samples are made once for the whole suite and shared through the static pointers;
  // TearDownTestSuite frees them in reverse order.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    h264_ = new test_support::H264Sample(test_support::makeH264(*dir_, 3.0));
    aac48_ = new std::vector<std::vector<uint8_t>>(test_support::makeAac(*dir_, 3.0, 48000));
  }
  static void TearDownTestSuite() {
    delete aac48_;
    delete h264_;
    delete dir_;
  }
  void SetUp() override {
    // 75 frames is the 3.0 s sample at 25 fps; the seek and corrupt-file cases below count on that
    // number.
    ASSERT_EQ(h264_->frames.size(), 75u) << "ffmpeg made no H.264";
    ASSERT_GT(aac48_->size(), 100u) << "ffmpeg made no AAC";
  }
  static TempDir* dir_;
  static test_support::H264Sample* h264_;
  static std::vector<std::vector<uint8_t>>* aac48_;
};
TempDir* AviBoxRoundTrip::dir_;
test_support::H264Sample* AviBoxRoundTrip::h264_;
std::vector<std::vector<uint8_t>>* AviBoxRoundTrip::aac48_;

TEST_F(AviBoxRoundTrip, EveryFrameComesBackAsWritten) {
  struct Case {
    const char* name;
    avi_audio_params audio;
    int audioType;
    bool audioWritten;
  };
  // audioType -1 means no audio stream, and 4 is the type that AudioTypeToTag maps to tag 255,
  // AAC. The 44.1 kHz case has a stream whose every frame is expected to be refused, a rate with
  // no row in the AAC table.
  const Case cases[] = {
      {"video only", {0, 0, 0, 0}, -1, false},
      {"aac 48 kHz", {255, 16, 48000, 64000}, 4, true},
      {"aac 44.1 kHz: no audio chunks", {255, 16, 44100, 64000}, 4, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so no case reads another's recording.
    const Recording r =
        record(*dir_, "rt" + std::to_string(n++) + ".avi", *h264_, *aac48_, c.audio);
    EXPECT_EQ(r.audio.empty(), !c.audioWritten);
    expectReadsBack(r, c.audioType);
  }
}

TEST_F(AviBoxRoundTrip, OddSizedChunksAndNextFrameOrder) {
  // Five frames of 3, 5, 7, 9 and 11 bytes, each filled with its number plus one, and only the
  // first is a key frame; the odd sizes make every chunk carry a pad byte.
  test_support::H264Sample odd;
  odd.parameterSets = h264_->parameterSets;
  for (int i = 0; i < 5; ++i) {
    test_support::AccessUnit unit;
    unit.data.assign(static_cast<size_t>(3 + 2 * i), static_cast<uint8_t>(i + 1));
    unit.key = i == 0;
    odd.frames.push_back(unit);
  }
  // Video only, so the index holds the codec data entry and then the five frames.
  const Recording r = record(*dir_, "odd.avi", odd, {}, {0, 0, 0, 0});
  Box box = newBox();
  ASSERT_TRUE(box->OpenVideoFile(wide(r.path).c_str()));
  // Entry 0 (the codec data) is never handed out: the walk starts at frame 0.
  for (size_t i = 0; i < r.video.size(); ++i) {
    Buffer b;
    uint32_t id = 0;
    ASSERT_TRUE(box->GetNextFrame(&b.data, &b.size, &id));
    EXPECT_EQ(id, avi::kVideoChunk);
    EXPECT_EQ(b.bytes(), r.video[i]);
  }
  // The first call past the last frame moves the cursor to the end, and the second finds it
  // already there; both fail.
  Buffer end;
  uint32_t id = 0;
  EXPECT_FALSE(box->GetNextFrame(&end.data, &end.size, &id));
  EXPECT_FALSE(box->GetNextFrame(&end.data, &end.size, &id));
}

TEST_F(AviBoxRoundTrip, KeyFrameSeeksAndFigures) {
  const Recording r = record(*dir_, "seek.avi", *h264_, *aac48_, {255, 16, 48000, 64000});
  Box box = newBox();
  ASSERT_TRUE(box->OpenVideoFile(wide(r.path).c_str()));
  const int n = box->GetVideoFrameCount();
  ASSERT_EQ(n, 75);
  // The sample's key frames fall at 0, 25 and 50, as the seek rows below check.
  EXPECT_EQ(box->GetKeyFrameCount(), 3);
  EXPECT_EQ(box->GetGopLength(), 25);
  int gopFrames = 0;
  EXPECT_GT(box->GetMaxGop(&gopFrames), 0);
  EXPECT_EQ(gopFrames, 25);
  EXPECT_EQ(box->GetRate(), 25337u);  // 75 frames over the 2.96 s from first to last
  EXPECT_EQ(box->GetMicroSecPerFrame(), 40000u);
  struct Seek {
    int index, nearest, next;
  };
  // Each row gives a frame, the key frame at or before it and the next key frame after it. Frames
  // 60 and 74 have none after them, so the count 75 comes back, and both out-of-range indexes
  // answer 0.
  for (const Seek& s : {Seek{0, 0, 25}, Seek{24, 0, 25}, Seek{25, 25, 50}, Seek{60, 50, 75},
                        Seek{74, 50, 75}, Seek{75, 0, 0}, Seek{-1, 0, 0}}) {
    SCOPED_TRACE(s.index);
    EXPECT_EQ(box->SeekNearestKeyFrame(s.index), s.nearest);
    EXPECT_EQ(box->SeekNextKeyFrame(s.index), s.next);
  }
  // Audio interleaved after each video frame.
  int first = -1, second = -1;
  // The answer must equal what it stores in second, and the first audio index must lie past entry
  // 0 and not past second.
  EXPECT_EQ(box->GetIndexRange(10, &first, &second), second);
  EXPECT_LE(first, second);
  EXPECT_GT(first, 0);
  // 400,000 us x rate 25337 / 10^9 = 10.13, so video frame 10 is chosen, and the first audio frame
  // after it comes back.
  EXPECT_EQ(box->SeekNextAudioSampleByTime(400000), first);  // 0.4 s: video frame 10
  EXPECT_EQ(box->SeekNextAudioSample(3), 4);
  // An index equal to the count is out of range, which answers 0.
  EXPECT_EQ(box->SeekNextAudioSample(box->GetAudioFrameCount()), 0);
  EXPECT_EQ(box->GetSampleRate(), 48000);
  EXPECT_EQ(box->GetChannels(), 1);

  // Out of range: false, with size and key untouched.
  Buffer b;
  // Sentinels: a refused out-of-range read must leave size and key as they were.
  b.size = 77;
  int key = 5;
  EXPECT_FALSE(box->GetVideoFrame(n, &b.data, &b.size, &key));
  EXPECT_EQ(b.size, 77u);
  EXPECT_EQ(key, 5);
  // A null data pointer is refused as well.
  EXPECT_FALSE(box->GetVideoFrame(0, nullptr, &b.size, &key));

  EXPECT_TRUE(box->Close());
  // Once the box is closed, counts and dimensions answer 0.
  EXPECT_EQ(box->GetVideoFrameCount(), 0);
  EXPECT_EQ(box->GetWidth(), 0);
  EXPECT_EQ(box->GetSampleRate(), 48000);  // kept from the last open
  // A second Close with nothing held fails.
  EXPECT_FALSE(box->Close());
}

TEST_F(AviBoxRoundTrip, NeverClosedFileIsRefusedUntilClose) {
  // With closeIt false, open.path names the copy taken before Close.
  const Recording open = record(*dir_, "crashed.avi", *h264_, {}, {0, 0, 0, 0}, false);
  const Recording good = record(*dir_, "good.avi", *h264_, {}, {0, 0, 0, 0});
  Box box = newBox();
  EXPECT_FALSE(box->OpenVideoFile(wide(open.path).c_str()));  // header empty
  // The failed open above still holds its file, so this one is refused as already open until Close
  // releases it.
  EXPECT_FALSE(box->OpenVideoFile(wide(good.path).c_str()));  // already holds a file
  EXPECT_TRUE(box->Close());
  EXPECT_TRUE(box->OpenVideoFile(wide(good.path).c_str()));
  // A box that holds a file refuses another open, even of the same path.
  EXPECT_FALSE(box->OpenVideoFile(wide(good.path).c_str()));
  // A path that does not exist fails at the system open.
  EXPECT_FALSE(box->OpenVideoFile(L"/nonexistent/x.avi"));
}

// A FIFO, a folder or a device named as a recording is refused at once,
// and leaves the reader free for the next file.
TEST_F(AviBoxRoundTrip, OnlyRegularFilesOpenWithoutBlocking) {
  const Recording good = record(*dir_, "regular.avi", *h264_, {}, {0, 0, 0, 0});
  const std::string fifo = dir_->file("fifo.avi");
  // A FIFO with no writer would block an ordinary open for reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Box box = newBox();
  // A FIFO, this test's directory and a character device: each is refused after the system open by
  // the regular-file check.
  for (const std::string& path : {fifo, dir_->path().string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(box->OpenVideoFile(wide(path).c_str()));
  }
  // Each refusal closed its descriptor, so the box can open the regular file next.
  EXPECT_TRUE(box->OpenVideoFile(wide(good.path).c_str()));
}

TEST(AviBox, AnswersWithoutAFile) {
  Box box = newBox();
  // With no file, the audio type is -1 and the counts and codec are 0.
  EXPECT_EQ(box->GetAudioType(), -1);
  EXPECT_EQ(box->GetAudioFrameCount(), 0);
  EXPECT_EQ(box->GetVideoCodec(), 0u);
  // Without CreateVideoFile, codec data is accepted but a video frame is refused.
  EXPECT_TRUE(box->WriteExtraData("abc", 3));
  EXPECT_FALSE(box->WriteVideoFrame("abc", 3, 1, 1));
  EXPECT_FALSE(box->Close());
  // Type 4 maps to tag 255 (AAC), and an unknown type maps to 0.
  EXPECT_EQ(box->AudioTypeToTag(4), 255);
  EXPECT_EQ(box->AudioTypeToTag(9), 0);
  // The commit string has its 40 characters, and both exports hand out the same text.
  EXPECT_EQ(std::string(GetCommit()).size(), 40u);
  EXPECT_STREQ(GetCommit(), avi_commit());
}

// MJPG's next key frame is a second of frames on, and at least the next
// frame: a recording under one frame a second (its rate is frames per
// second x 1000) never answers the frame it was asked about.
TEST(AviBox, MjpgHasNoCodecDataAndSeeksOneSecondAhead) {
  struct Case {
    const char* name;
    int64_t ticksPerFrame;
    uint32_t rate;  // measured by the writer over the first to the last frame
    int next0, next16;
  };
  // At 5 fps, rate 5000 gives a step of 5: from 0 the next is 5, and from 16 it is 21, past the
  // last frame, so the count 20 comes back. At one frame in 2 s, 500 / 1000 is 0, raised to 1, so
  // 0 gives 1 and 16 gives 17.
  for (const Case& c : {Case{"5 fps", kSecond / 5, 5000, 5, 20},
                        Case{"one frame in 2 s", 2 * kSecond, 500, 1, 17}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("m.avi");
    {
      Box box = newBox();
      const avi_video_params video = {64, 48, 5, avi::kCodecMjpg};
      const avi_audio_params none = {0, 0, 0, 0};
      ASSERT_TRUE(box->CreateVideoFile(wide(path).c_str(), &video, &none));
      // Codec data is written, yet for MJPG ReadExtraData must still fail below.
      EXPECT_TRUE(box->WriteExtraData("\0\0\1\x67\1\0\0\1\x68\1", 10));
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(box->WriteVideoFrame("jpeg", 4, kBase + i * c.ticksPerFrame, 1));
      }
      // The last frame's span too, so that the rate is the true one.
      box->SetRecordingTimeRange(kBase, kBase + 20 * c.ticksPerFrame);
      ASSERT_TRUE(box->Close());
    }
    Box box = newBox();
    ASSERT_TRUE(box->OpenVideoFile(wide(path).c_str()));
    // 20 spans of 0.2 s make 4 s at 5 fps, rate 5000; 20 spans of 2 s make 40 s at 0.5 fps, rate
    // 500.
    EXPECT_EQ(box->GetRate(), c.rate);
    Buffer extra;
    int size = -7;
    // Only H.264 and HEVC codec data is searched for parameter sets, so nothing is handed out
    // here.
    EXPECT_FALSE(box->ReadExtraData(&extra.data, &size));
    EXPECT_EQ(size, 0);  // entry 1 is tried too, and is out of range
    EXPECT_EQ(box->SeekNextKeyFrame(0), c.next0);
    EXPECT_EQ(box->SeekNextKeyFrame(16), c.next16);
    EXPECT_EQ(box->SeekNextKeyFrame(19), 20);  // none follows
  }
}

// Corrupt files: each is a good recording with bytes changed or cut.
TEST_F(AviBoxRoundTrip, CorruptFilesAreRefusedOrReadAsFailures) {
  // Every case starts from this good recording's bytes.
  const Recording r = record(*dir_, "base.avi", *h264_, *aac48_, {255, 16, 48000, 64000});
  const std::string good = test_support::readFile(r.path);
  // The file offset of the good file's index chunk.
  const size_t idx1 = test_support::indexAt(good);
  using test_support::put32;
  auto get32 = [&](size_t at) { return test_support::get32(good, at); };
  // The index entry of video frame i; entry 0 is the codec data.
  auto entryOf = [&](int i) {
    // Skips the idx1 header (8 bytes) and entry 0 (16), then counts 00dc entries until the i-th;
    // an entry's offset field is 8 bytes into it.
    size_t e = idx1 + 8 + 16;
    for (int frame = -1; e + 16 <= good.size(); e += 16) {
      if (good.compare(e, 4, "00dc") == 0 && ++frame == i) break;
    }
    return e;
  };
  // The file offset of video frame i's chunk (its id).
  auto chunkOf = [&](int i) { return 4348 + size_t{get32(entryOf(i) + 8)}; };
  // Frame 74's entry made to point where frame i's does: it is dropped.
  auto lastPointsTo = [&](int i) {
    // Frame 74's entry is dropped because its offset is not past the entry kept before it, so the
    // reader counts 74 frames.
    return [&, i](std::string& s) { put32(s, entryOf(74) + 8, get32(entryOf(i) + 8)); };
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool opens;
    uint64_t grow = 0;  // the file's size after writing (a sparse tail), when given
    int frames = -1;    // video frames (all but one read back) when not all 75
  };
  // Offsets used below: 216 is the size field of the JUNK chunk right after the 212 header bytes,
  // 4344 the movi list's size field, and 4352 the first chunk of the movi list.
  const std::vector<Case> cases = {
      {"cut inside the header area", [](std::string& s) { s.resize(100); }, false},
      {"cut before the movi list", [](std::string& s) { s.resize(4300); }, false},
      {"empty file", [](std::string& s) { s.clear(); }, false},
      {"JUNK size past the end", [&](std::string& s) { put32(s, 216, 0xFFFFFFF0u); }, false},
      // The index rebuilt from the movi list's chunks.
      {"movi size past the end", [&](std::string& s) { put32(s, 4344, 0x7FFFFFF0u); }, true},
      {"movi size below 4", [&](std::string& s) { put32(s, 4344, 1); }, true},
      {"index cut in its middle", [&](std::string& s) { s.resize(idx1 + 8 + 16 * 10 + 7); }, true},
      {"index missing", [&](std::string& s) { s.resize(idx1); }, true},
      {"no index id", [&](std::string& s) { put32(s, idx1, 0); }, true},
      {"cut inside frame 60", [&](std::string& s) { s.resize(chunkOf(60) + 20); }, true, 0, 60},
      {"cut after frame 60", [&](std::string& s) { s.resize(chunkOf(61)); }, true, 0, 61},
      {"cut inside the first chunk", [&](std::string& s) { s.resize(4352 + 9); }, false},
      {"entry size past the end", [&](std::string& s) { put32(s, idx1 + 8 + 16 + 12, 0xFFFFFFFFu); },
       true},
      {"entry offset past the end", [&](std::string& s) { put32(s, idx1 + 8 + 16 + 8, 0x7FFFFFFFu); },
       true},
      {"audio extra size past the end", [&](std::string& s) { put32(s, 4236 + 100 - 2, 0xFFFF); },
       false},
      {"64 GiB of data after the index", [](std::string&) {}, true, uint64_t{64} << 30},
      {"the last entry repeats the one before", lastPointsTo(73), true, 0, 74},
      {"the last entry points back to the first", lastPointsTo(0), true, 0, 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    const std::string path = dir_->file("bad.avi");
    // Each case overwrites bad.avi whole.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (c.grow != 0) {
      // truncate grows the file sparsely to the given size and leaves the index where it was.
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.grow)), 0);
    }
    Box box = newBox();
    ASSERT_EQ(box->OpenVideoFile(wide(path).c_str()), c.opens);
    if (!c.opens) continue;
    const int n = box->GetVideoFrameCount();
    EXPECT_EQ(n, c.frames < 0 ? 75 : c.frames);
    // The audio chunks that the file holds whole.
    int audio = 0;
    // Counts the 01wb entries of the good index whose 8-byte header and data end inside the
    // damaged file: 4348 + offset + 8 + size, the bound the reader uses.
    for (size_t e = idx1 + 8; e + 16 <= good.size(); e += 16) {
      if (good.compare(e, 4, "01wb") != 0) continue;
      audio += 4348 + uint64_t{get32(e + 8)} + 8 + get32(e + 12) <= bytes.size();
    }
    EXPECT_EQ(box->GetAudioFrameCount(), audio);
    // One key frame every 25 frames from 0 makes (n + 24) / 25, which is n / 25 rounded up: 3 for
    // 60, 61, 74 or 75.
    EXPECT_EQ(box->GetKeyFrameCount(), (n + 24) / 25);
    Buffer extra;
    int size = 0;
    // The codec data sits in the first chunk, which every case that opens still holds.
    EXPECT_TRUE(box->ReadExtraData(&extra.data, &size));
    int failures = 0;
    for (int i = 0; i < n; ++i) {
      Buffer b;
      int key = 0;
      if (!box->GetVideoFrame(i, &b.data, &b.size, &key)) {
        ++failures;
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.size, 0u);
      } else {
        EXPECT_EQ(b.bytes(), r.video[static_cast<size_t>(i)]);
        EXPECT_EQ(key, r.keys[static_cast<size_t>(i)] ? 1 : 0);
      }
    }
    // At most one frame may fail to read: the one whose entry or chunk was damaged.
    EXPECT_LE(failures, 1);
  }
}

TEST(AviBox, ExportsOnlyItsEntryPoints) {
  // The library's path comes from VELMO_BUILD_DIR, which this test needs set.
  const std::string lib = std::string(std::getenv("VELMO_BUILD_DIR")) + "/lib/libAviBox.so";
  int status = -1;
  // nm -D --defined-only lists the dynamic symbols the library defines, and awk keeps the third
  // column, the name.
  std::istringstream out(
      test_support::runCommand("nm -D --defined-only " + lib + " | awk '{print $3}'", &status));
  ASSERT_EQ(status, 0);
  std::set<std::string> names;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty()) names.insert(line);
  }
  // Exactly these six names: any other symbol the build exports fails the test.
  EXPECT_EQ(names, (std::set<std::string>{"GetAvi", "FreeBuffer", "GetCommit", "avi_commit",
                                          "avi_log_drop_off_point", "avi_to_log"}));
}

}  // namespace
