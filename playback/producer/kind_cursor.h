// kind_cursor: one kind's reader of a producer's span, the pictures' or the
// sound's. It owns its reader of its range's file (a MediaServer source),
// its copy of that range's record, its timing figures, its pace and the
// bytes it handed out last, all under its own lock, which each of its
// operations takes for its whole length: a pull or a seek of one kind never
// waits for the other kind. Its place on the time line is the time line's
// cursor of the same kind. The time line, the reported figures, the speed
// and the pictures' pause cache are the producer's, which lends them through
// cursor_host (ArchiveProducer says how the locks nest).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "playback/producer/dynamic_timeline.h"
#include "playback/producer/media_server.h"
#include "playback/producer/pause_frame_cache.h"
#include "playback/producer/producer_api.h"

namespace producer {

// The payload of a time-line item that carries a record.
struct archive_entry_info {
  std::string file;
  int64_t begin = 0;           // local seconds
  int64_t end = 0;             // local seconds
  int64_t range_duration = 0;  // ms, filled when the file is first opened
  int64_t duration = 0;        // ms
  bool valid = true;
  int64_t offset = 0;  // ms from the time line's begin
};

// A frame as handed out.
struct frame_out {
  int64_t pts_ms = 0;
  const char* data = nullptr;
  uint32_t size = 0;
  int32_t type = -1;
};

// What the producer lends its cursors.
class cursor_host {
 public:
  // Held to move a cursor on the time line (inside the cursor's lock).
  virtual std::mutex& line_lock() = 0;
  // Under line_lock(): the time line; null before a span is set.
  virtual dynamic_timeline* line() = 0;
  // A file a cursor has just opened, for the figures the producer reports
  // (takes line_lock()).
  virtual void store_file_figures(int kind, const media_client::Result& description,
                                  int64_t record_duration_ms) = 0;
  // The producer's speed (takes line_lock()).
  virtual double speed() = 0;
  // Under `line` (line_lock()), after a move on the time line: when the move
  // stopped at records not at hand, loads them with the lock dropped and
  // retakes it, and the same move made again takes them up; false when the
  // move wanted none. A failed load throws with the lock held.
  virtual bool load_wanted(std::unique_lock<std::mutex>& line) = 0;
  // The pictures' pause cache (locks itself).
  virtual pause_frame_cache& picture_pause_cache() = 0;
  // Waits the pictures' paced time, ended early by a pause, also one asked
  // for before the wait began.
  virtual void wait_paced(int64_t nanoseconds) = 0;

 protected:
  ~cursor_host() = default;
};

class kind_cursor {
 public:
  enum kind_t : int { video_kind = 0, audio_kind = 1 };

  kind_cursor(int kind, cursor_host& host) : kind_(kind), host_(host) {}
  kind_cursor(const kind_cursor&) = delete;
  kind_cursor& operator=(const kind_cursor&) = delete;

  int kind() const { return kind_; }
  bool is_open() const { return fileOpen_; }

  // The next frame of its kind into `out` (valid until its next pull), as
  // zelk_get_current_frame_ex answers; pictures in reverse when asked.
  int32_t pull(frame_out& out, bool reverse);
  // Moves it to `offset_ms` on the time line and in its file, as
  // zelk_do_seek answers.
  int32_t seek(int64_t offset_ms, bool reverse);
  // Closes its file; false when none was open.
  bool close();
  void set_media_server(const char* address, uint16_t port);
  // Opens the file it will play first, for its figures, unless a file is
  // open or `known` says the figures are there already.
  void open_for_figures(const std::function<bool()>& known);
  // Opens the first recording it can play from its place on, unless it has
  // one open (the pictures' first pull still hands out its codec data): 0
  // when it has one, 1 when none is left (each one passed over is logged
  // with its reason), -1 when the records cannot be read.
  int32_t ready();

  // Under both cursors' locks, taken at once: each closes its file and
  // forgets its place, then `new_line` sets the producer's new time line
  // (it may call pass_empty_first_range on each).
  static void restart(kind_cursor& video, kind_cursor& audio, const std::function<void()>& new_line);
  // Within restart's new_line, under `line` (line_lock()): passes over the
  // empty ranges at the start of the new time line.
  void pass_empty_first_range(std::unique_lock<std::mutex>& line);

 private:
  int32_t pull_video(frame_out& out, bool reverse);
  int32_t pull_audio(frame_out& out);
  int32_t end_of_file(bool reverse);
  int open_current(bool reverse);
  int32_t open_first();
  bool take_record(bool reverse);
  void apply_speed();
  void pace();
  timeline_item* skip_empty_ranges(std::unique_lock<std::mutex>& line, bool reverse);
  timeline_item* completed(std::unique_lock<std::mutex>& line, timeline_item* reached);
  bool seek_line(std::unique_lock<std::mutex>& line, int64_t offset_ms);
  void mark_range_empty_and_skip(bool reverse);
  int32_t seek_in_file(int64_t offset_ms);
  void close_file();
  void reset_timing();
  void recalc_timing();
  int start(bool reverse);
  void deliver(frame_out& out, std::vector<uint8_t>&& bytes, int32_t type, int64_t pts_ms);
  int32_t told();

  const int kind_;
  cursor_host& host_;
  // The members below are under lock_.
  std::mutex lock_;
  MediaServer source_;
  std::atomic<bool> fileOpen_{false};  // also read without the lock, for a log line
  bool hasRecord_ = false;
  archive_entry_info record_;  // copy of its range's record
  timeline_range range_;       // its range
  int64_t rangeEndMs_ = 0;     // its range's end, ms from the time line's begin
  bool skipped_ = false;       // ranges without records passed, not yet told
  bool keyFrameNeeded_ = false;
  bool announce_ = false;  // pictures: the open file's codec data is still to go out
  bool beforeStart_ = false;  // reverse play ran off the first range
  bool rangeDone_ = false;    // sound: the silence of the range was told
  double speed_ = 1.0;        // the speed its source plays at
  double msPerFrame_ = 0;
  int64_t lastFrameIndex_ = 0;
  int64_t lastDelivery_ = 0;   // pictures: steady ns of the last paced delivery
  int unpacedPictures_ = 0;    // pictures: how many more go out unpaced (after a seek)
  std::vector<uint8_t> frame_;  // the bytes last handed out
};

}  // namespace producer
