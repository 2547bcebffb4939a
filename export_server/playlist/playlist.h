// media::Playlist: plays the recorded files of one export, one after the
// other, from the media server named in the archive description, through
// one media client. It cuts the files to the export's span, lays them end
// to end on one output time line in milliseconds and hands every frame,
// with its time on that line, to its owner's callbacks.
//
// The playlist owns no thread: its work is a queue of steps (start, next
// item, open item, read, close item) that run() executes on the calling
// thread, where every callback runs too. Calling order: construct, assign
// `callbacks`, set `timeout`, init, start, run, destroy. The owner may set
// `stop` from inside a callback to cancel.
//
// Log lines go to callbacks.on_log with the tag "playlist" (the media
// client's own lines with "playlist/media_client"); levels 1 error,
// 2 warning, 3 information, 5 trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "export_server/archive_record/archive_record.h"
#include "export_server/media_client/media_client.h"

namespace media {

struct PlaylistRequest {
  zelk_single_archive_entry_info archive;  // ip, port and ranges are used
  boost::posix_time::ptime begin;          // the export's span, local time
  boost::posix_time::ptime end;
};

// One range of the description, placed on the output time line.
struct PlaylistItem {
  boost::posix_time::ptime begin;  // not-a-date-time by default
  boost::posix_time::ptime end;
  std::string file;
  int64_t duration_ms = 0;  // how far into the file the item is played
  int64_t skip_ms = 0;      // where the item's output starts in the file
  int64_t offset_ms = 0;    // where the item starts on the output time line
};

struct PlaylistCallbacks {
  std::function<void(const media_client::FrameInfo*, std::chrono::milliseconds pts)> on_audio_frame;
  std::function<void(const media_client::FrameInfo*, std::chrono::milliseconds pts)> on_video_frame;
  std::function<void(std::pair<api::v1::Range, media_client::Result>)> on_opened;
  std::function<void()> on_reached_end;
  std::function<void()> on_resuming;
  std::function<void()> on_suspending;  // never called by the playlist
  std::function<void()> on_disconnected;
  std::function<void()> on_cancelled;
  std::function<void(int level, const std::string& tag, const std::string& text)> on_log;
  // Part of the span was lost to a fault: a file that could not be opened
  // or whose frames could not all be read (a failed read or a time-out).
  // The text names the file, the time from which frames were lost and the
  // error. The playback goes on with the next item. Gaps where nothing was
  // recorded are no loss.
  std::function<void(const std::string& what)> on_lost;
};

class Playlist {
 public:
  Playlist();
  // Drops the steps left and deletes the media client (no close request).
  ~Playlist();
  Playlist(const Playlist&) = delete;
  Playlist& operator=(const Playlist&) = delete;

  // Creates the media client (time-out `timeout`, log forwarder), cuts
  // overlapping ranges, builds the items and the total duration.
  void init(PlaylistRequest request);
  // Queues the start step and the first next step; runs nothing.
  std::future<void> start();
  // Runs queued steps until the queue is empty or `stop` is set.
  void run();

  // Sum of the items' played lengths, in whole seconds (after init).
  int64_t total_duration() const { return total_duration_; }
  const std::vector<PlaylistItem>& items() const { return items_; }

  PlaylistCallbacks callbacks;
  int64_t timeout = 10;  // seconds, for every send and receive of the client
  std::atomic<bool> stop{false};
  // Set before init: another thread's cancel. It works as `stop` does and
  // also ends the client's waits on the media server within 50 ms.
  std::shared_ptr<const std::atomic<bool>> cancel;

 private:
  using Step = std::packaged_task<void()>;

  std::future<void> post(std::function<void()> step);
  void log(int level, const std::string& text) const;
  std::string range_text(const PlaylistItem& item) const;
  bool empty(const PlaylistItem& item) const { return item.duration_ms <= item.skip_ms; }
  bool stopping() const { return stop.load() || (cancel && cancel->load()); }

  void start_step();
  void next_step();
  void open_step(size_t item);
  void read_step(size_t item);
  void close_step();
  void deliver_video(const media_client::FrameInfo& frame);
  void deliver_audio(const media_client::FrameInfo& frame, const PlaylistItem& item);
  void lost(const std::string& what) const;

  std::string address_;
  int port_ = 0;
  bool disconnected_ = false;
  std::vector<PlaylistItem> items_;
  std::optional<size_t> current_;
  boost::posix_time::ptime begin_;
  boost::posix_time::ptime end_;
  std::optional<boost::posix_time::ptime> pending_seek_;
  int64_t total_duration_ = 0;
  int frames_per_resume_ = 1;
  int64_t current_skip_ = 0;
  std::unique_ptr<media_client::client_t> client_;
  std::atomic<bool> running_{false};
  std::deque<Step> queue_;
  // The output time line: where the current item starts (never before the
  // end of what was delivered), the frame and audio frame lengths, and the
  // last times delivered.
  int64_t current_offset_ = 0;
  int64_t frame_ms_ = 40;
  int64_t audio_step_ms_ = 0;
  std::optional<int64_t> last_video_pts_;
  std::optional<int64_t> last_audio_pts_;
  int64_t last_item_time_ = 0;  // ms into the current item of the last video frame read
};

}  // namespace media
