/*
 * Runs ExportJob through Workers with a scripted FakePlaylist and a FakeWriter, so every ending of
 * a run can be set up without a media server. A test fills the global `script`, and exportOnce
 * creates a task and polls its status until it is done or failed. On the worker thread,
 * FakePlaylist::run plays the events into the callbacks the job filled, and FakeWriter counts its
 * calls in the global `writer_log`, which a test can also arm to throw. Both globals are reset in
 * SetUp and before each case, because the job reads them from another thread.
 */
#include "export_server/export_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/process_log.h"
#include "export_server/media_client/media_client.h"
#include "platform/text.h"
#include "tests/export_e2e/archive_api_stub.h"
#include "tests/support/test_support.h"

namespace exporting {
namespace {

using boost::posix_time::time_from_string;
using std::chrono::milliseconds;

// What the stand-in playlist plays, one event after the other.
struct Event {
  // End, Disconnect, WaitForStop and Quit each end the playback, so later events are never played;
  // Quit ends it with no callback at all.
  enum Kind { Open, Video, Audio, End, Disconnect, WaitForStop, Quit, Lost } kind;
  int64_t pts = 0;
  // Only a status equal to media_client::opened gets codec and codec_data in the result; the tests
  // use open(2) for a file that could not be opened.
  int32_t status = 0;               // Open: the open result's status
  // FakeWriter::open throws for any codec but 3, which is how a writer that cannot be opened is
  // made.
  int32_t codec = 3;                // Open: the video codec
  std::vector<uint8_t> codec_data;  // Open
  bool key = false;                 // Video
  std::string lost;                 // Lost: the loss's text
};

// Read by FakePlaylist on the worker thread, so it has to be set before the task is created.
struct Script {
  std::vector<Event> events;
  // Returned by total_duration; the job makes it ms per percent as seconds * 1000 / 100, so 0 (the
  // default after SetUp) gives no progress steps.
  int64_t total_seconds = 0;
  // Called after each video frame was handed over, with its pts.
  std::function<void(int64_t)> after_video;
};
Script script;

// Same members and signatures as the ones fill_callbacks assigns.
struct FakeCallbacks {
  std::function<void(const media_client::FrameInfo*, std::chrono::milliseconds)> on_audio_frame;
  std::function<void(const media_client::FrameInfo*, std::chrono::milliseconds)> on_video_frame;
  std::function<void(std::pair<api::v1::Range, media_client::Result>)> on_opened;
  std::function<void()> on_reached_end, on_resuming, on_suspending, on_disconnected, on_cancelled;
  std::function<void(int, const std::string&, const std::string&)> on_log;
  std::function<void(const std::string&)> on_lost;
};

// Built by the job as Request{archive, from, to}.
struct FakeRequest {
  zelk_single_archive_entry_info archive;
  boost::posix_time::ptime begin;
  boost::posix_time::ptime end;
};

// Plays `script` the way the playlist hands things to its owner: it stops
// taking events once `stop` is set, and reports the cancel only where it
// waits for it (as the read step does).
class FakePlaylist {
 public:
  // The job returns with "no records" before init when the description has no ranges, so this
  // throw only fires if a run goes on past that check.
  void init(FakeRequest request) {
    if (request.archive.ranges.empty()) throw std::logic_error("init without ranges");
  }
  // Calls on_resuming at once, so the callbacks must be filled before start, as export_it_2 does.
  std::future<void> start() {
    callbacks.on_resuming();
    return {};
  }
  int64_t total_duration() const { return script.total_seconds; }
  // `stop` is checked before each event, so once the job calls stop_playback (write error, cancel,
  // failed open) no further event arrives, not even End.
  void run() {
    // Every frame points at the same four bytes; the job only uses pts, kind and key.
    static const uint8_t bytes[4] = {0, 0, 0, 1};
    for (const Event& e : script.events) {
      if (stop) return;
      media_client::FrameInfo frame;
      frame.data = bytes;
      frame.size = sizeof bytes;
      switch (e.kind) {
        case Event::Open: {
          media_client::Result result;
          result.status = e.status;
          if (e.status == media_client::opened) {
            result.video.codec = e.codec;
            result.video.codec_data = e.codec_data;
          }
          callbacks.on_opened({api::v1::Range{}, result});
          break;
        }
        case Event::Video:
          // The job takes kind 1 as a key frame.
          frame.kind = e.key ? 1 : 0;
          callbacks.on_video_frame(&frame, milliseconds(e.pts));
          // Called after on_video_frame has returned, so it sees the progress that frame set and
          // can arm a failure for the next frame.
          if (script.after_video) script.after_video(e.pts);
          break;
        case Event::Audio:
          frame.kind = 2;
          callbacks.on_audio_frame(&frame, milliseconds(e.pts));
          break;
        case Event::End:
          return callbacks.on_reached_end();
        case Event::Disconnect:
          return callbacks.on_disconnected();
        // Sends frames at pts 0 until `stop` is set. Once a remove sets the cancel flag, the job's
        // video lambda calls stop_playback, and then on_cancelled closes the writer and fulfils
        // the done signal.
        case Event::WaitForStop:
          while (!stop) {
            frame.kind = 0;
            callbacks.on_video_frame(&frame, milliseconds(0));
            std::this_thread::sleep_for(milliseconds(2));
          }
          return callbacks.on_cancelled();
        // Ends with no callback, so export_it_2 has to set the final state itself after run
        // returns.
        case Event::Quit:
          return;
        case Event::Lost:
          callbacks.on_lost(e.lost);
          break;
      }
    }
  }

  FakeCallbacks callbacks;
  int64_t timeout = 10;
  std::atomic<bool> stop{false};
  // Set by the job to the task's cancel flag before init.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// What the stand-in writer was asked to do.
struct WriterLog {
  int opens = 0;
  int closes = 0;
  int video_frames = 0;
  int audio_frames = 0;
  // One-shot: cleared by the write that throws.
  bool fail_next_video = false;
  // close still counts the close and clears opened_ before it throws, so opens == closes holds and
  // close_writer does not try again.
  bool fail_close = false;
  std::vector<uint8_t> codec_data_of_last_key;
};
WriterLog writer_log;

class FakeWriter {
 public:
  // Writes a small file straight at `path` (no partial name), so fileOf sees it as soon as the
  // file is opened.
  void open(std::string path, media_client::Result result) {
    if (result.video.codec != 3) throw std::runtime_error(std::to_string(result.video.codec) + " != h264");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "header\n";
    path_ = path;
    ++writer_log.opens;
    opened_ = true;
  }
  void write_video(const uint8_t*, uint32_t, bool key, int64_t) {
    if (writer_log.fail_next_video) {
      writer_log.fail_next_video = false;
      throw std::runtime_error("Error while writing video frame");
    }
    ++writer_log.video_frames;
    // Keeps the codec_data current at each key frame, so a test can see which open's codec_data
    // reached the writer.
    if (key) writer_log.codec_data_of_last_key = codec_data;
  }
  void write_audio(const uint8_t*, uint32_t, int64_t) { ++writer_log.audio_frames; }
  void close() {
    ++writer_log.closes;
    opened_ = false;
    // As the real writer's texts, this one names the file by its path.
    if (writer_log.fail_close) {
      throw std::runtime_error("Could not write " + path_ + ".part to disk: Input/output error");
    }
  }
  bool opened() const { return opened_; }
  std::vector<uint8_t> codec_data;

 private:
  bool opened_ = false;
  std::string path_;
};

using Job = ExportJob<FakePlaylist, FakeRequest, FakeWriter>;

// One five-minute range matching the span exportOnce asks for.
const char kOneRange[] =
    R"({"State":"OK","Result":{"ip":"127.0.0.1","port":1,"ranges":[{"begin":"2024-05-01T10:00:00","end":"2024-05-01T10:05:00","file":"1.avi"}]}})";

class ExportJobTest : public ::testing::Test {
 protected:
  // One worker thread, so the tasks of a test run one after the other.
  void SetUp() override {
    script = Script();
    writer_log = WriterLog();
    api_.answer(200, kOneRange);
    ExportSettings exports;
    exports.dir = dir_.file("exports");
    ApiSettings api;
    api.port = api_.port();
    workers_.configure(exports, api);
    workers_.start(1);
  }
  void TearDown() override { workers_.stop(); }

  // Runs one task to its end; its last record.
  Status exportOnce() {
    const auto id = workers_.create("5", time_from_string("2024-05-01 10:00:00"),
                                    time_from_string("2024-05-01 10:05:00"));
    // Up to 2000 polls 5 ms apart, about ten seconds, before the test gives up.
    for (int i = 0; i < 2000; ++i) {
      const Status status = workers_.status(id);
      if (status.state == kDone || status.state == kFailed) return status;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "the export did not end";
    return workers_.status(id);
  }
  bool fileOf(const Status& status) { return std::filesystem::exists(workers_.output_path(status)); }

  test_support::TempDir dir_;
  test_support::ArchiveApiStub api_;
  Workers workers_{Job::run};
};

Event open(int32_t status = 0, int32_t codec = 3) {
  return Event{Event::Open, 0, status, codec, {}, false, {}};
}
Event video(int64_t pts, bool key = false) { return Event{Event::Video, pts, 0, 3, {}, key, {}}; }
Event just(Event::Kind kind) { return Event{kind, 0, 0, 3, {}, false, {}}; }
Event lost(const char* what) { return Event{Event::Lost, 0, 0, 3, {}, false, what}; }

// total_seconds stays 0 here, so divisor_ is 0 and a failed run keeps progress 0. "several losses"
// shows losses_text: five losses give the first three and "and 2 more". "span between recordings"
// never opens a file, so End finds file_created_ false.
TEST_F(ExportJobTest, HowARunEnds) {
  const struct {
    const char* name;
    std::string answer;
    std::vector<Event> events;
    int state;
    std::string message;
    bool file;
  } cases[] = {
      {"every file played", kOneRange, {open(), video(0, true), just(Event::End)}, kDone, "", true},
      {"no ranges", R"({"State":"OK","Result":{"ip":"127.0.0.1","port":1,"ranges":[]}})",
       {just(Event::End)}, kFailed, "no records", false},
      {"archive request refused", R"({"State":"Error","ErrorMessage":"Invalid camera ID"})",
       {just(Event::End)}, kFailed, "Invalid camera ID", false},
      {"media server refuses", kOneRange, {just(Event::Disconnect)}, kFailed,
       "lost connection with the media server!", false},
      {"first file not found", kOneRange,
       {open(2), lost("a.avi could not be opened"), open(), video(0, true), just(Event::End)},
       kFailed, "a.avi could not be opened", true},
      {"only file not found", kOneRange, {open(2), lost("a.avi could not be opened"), just(Event::End)},
       kFailed, "a.avi could not be opened", false},
      {"span between recordings", kOneRange, {just(Event::End)}, kFailed, "no records", false},
      {"read failure", kOneRange,
       {open(), video(0, true), lost("a.avi could not be read after 10:00:01: time-out"), open(),
        video(40, true), just(Event::End)},
       kFailed, "a.avi could not be read after 10:00:01: time-out", true},
      {"several losses", kOneRange,
       {open(), lost("1"), lost("2"), lost("3"), lost("4"), lost("5"), just(Event::End)}, kFailed,
       "1; 2; 3; and 2 more", true},
      {"playback ends without a word", kOneRange, {open(), video(0), just(Event::Quit)}, kFailed,
       "export func is finish, but export isn't done or fail!", true},
      {"lost, then ends without a word", kOneRange, {open(), lost("b.avi"), just(Event::Quit)}, kFailed,
       "b.avi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.answer(200, c.answer);
    script.events = c.events;
    writer_log = WriterLog();
    const Status status = exportOnce();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.progress, c.state == kDone ? 100 : 0);
    EXPECT_EQ(fileOf(status), c.file);
    // Holds on every path, failures included, since each ending runs close_writer.
    EXPECT_EQ(writer_log.opens, writer_log.closes);  // never left open
  }
}

TEST_F(ExportJobTest, ProgressRisesInStepsOfTenAndStaysBelowAHundred) {
  // 95 seconds in all: one percent is 950 ms.
  script.total_seconds = 95;
  // With 950 ms per percent: 9499 gives 9 (less than a step of 10, stays 0); 9500 gives 10; 18999
  // gives 19 (stays 10); 19000 gives 20; 10000 gives 10, a fall that is ignored; 95000 gives 100,
  // capped to 99; 120000 stays 99. End then sets 100.
  script.events = {open(), video(9499), video(9500), video(18999), video(19000), video(10000),
                   video(95000), video(120000), just(Event::End)};
  std::vector<int> seen;
  script.after_video = [&](int64_t) { seen.push_back(workers_.list()->at(0)->progress); };
  const Status status = exportOnce();
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 10, 20, 20, 99, 99}));
  EXPECT_EQ(status.progress, 100);
}

TEST_F(ExportJobTest, ShortExportHasNoStepsBeforeDone) {
  script.total_seconds = 0;  // less than a second of recordings
  // divisor_ is 0, so on_video_frame returns before any progress is computed.
  script.events = {open(), video(0), video(500), just(Event::End)};
  const Status status = exportOnce();
  EXPECT_EQ(status.state, kDone);
  EXPECT_EQ(status.progress, 100);
}

TEST_F(ExportJobTest, LaterFilesBringTheirCodecData) {
  Event second = open();
  second.codec_data = {9, 9};
  Event first = open();
  first.codec_data = {1, 2, 3};
  // The second open finds the writer already open and only replaces codec_data, so the key frame
  // at 80 carries {9, 9}.
  script.events = {first, video(0, true), video(40), second, video(80, true), just(Event::End)};
  const Status status = exportOnce();
  EXPECT_EQ(status.state, kDone);
  EXPECT_EQ(writer_log.opens, 1);
  EXPECT_EQ(writer_log.video_frames, 3);
  EXPECT_EQ(writer_log.codec_data_of_last_key, (std::vector<uint8_t>{9, 9}));
}

// A frame or a trailer that cannot be written leaves a broken file: the
// run stops at the first write error and fails with its text.
TEST_F(ExportJobTest, WriteErrorsFailTheRun) {
  {
    SCOPED_TRACE("frame");
    script.events = {open(), video(0, true), video(40), video(80), just(Event::End)};
    // Arms a failure after frame 0, so frame 40 throws and write_failed stops the playback. Frame
    // 80 and End are never played, and export_it_2 fails the run with the loss after closing the
    // writer.
    script.after_video = [](int64_t pts) {
      if (pts == 0) writer_log.fail_next_video = true;
    };
    const Status status = exportOnce();
    EXPECT_EQ(status.state, kFailed);
    // The answer names the file by its export name; the log by its path.
    EXPECT_EQ(status.message,
              status.relative_path + " could not be written at 40 ms: Error while writing video frame");
    EXPECT_EQ(writer_log.video_frames, 1);  // nothing after the failed frame
    EXPECT_EQ(writer_log.closes, 1);
    EXPECT_TRUE(fileOf(status));  // kept until the task is removed
  }
  {
    SCOPED_TRACE("trailer");
    script = Script();
    writer_log = WriterLog();
    // End leads to on_reached_end, whose close_writer catches this throw as a loss, so the run
    // fails instead of ending done.
    writer_log.fail_close = true;
    script.events = {open(), video(0, true), just(Event::End)};
    const Status status = exportOnce();
    EXPECT_EQ(status.state, kFailed);
    EXPECT_EQ(status.message, status.relative_path + " could not be finished: Could not write " +
                                  status.relative_path + ".part to disk: Input/output error");
    EXPECT_EQ(status.progress, 0);
  }
}

TEST_F(ExportJobTest, ARemoveDuringPlaybackStopsItAndDeletesTheFile) {
  const std::string log = dir_.file("service.log");
  setProcessLogger(new vr_util::Log(platform::utf8ToWide(log), 4));
  script.events = {open(), just(Event::WaitForStop)};
  const auto id = workers_.create("5", time_from_string("2024-05-01 10:00:00"),
                                  time_from_string("2024-05-01 10:05:00"));
  std::string file;
  // Polls until the status names an existing file, that is, until the writer has opened it and
  // playback sits in WaitForStop.
  for (int i = 0; i < 1000 && (file.empty() || !std::filesystem::exists(file)); ++i) {
    file = workers_.output_path(workers_.status(id));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  // The remove has to return within five seconds, which needs the cancel to reach the job and stop
  // the playback.
  auto removed = std::async(std::launch::async, [&] { workers_.remove(id); });
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  removed.get();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(workers_.status(id).state, kNil);
  EXPECT_EQ(writer_log.closes, 1);
  // Stops the workers before the process logger is cleared and the log file is read.
  workers_.stop();  // the run has returned
  setProcessLogger(nullptr);
  // A cancel is no error.
  const std::string text = test_support::readTextFile(log);
  EXPECT_NE(text.find("on_cancelled"), std::string::npos) << text;
  // The cancel must be logged, and no line may be marked as an error.
  EXPECT_EQ(text.find("ERROR|"), std::string::npos) << text;
}

}  // namespace
}  // namespace exporting
