// kind_cursor: one kind's reader of a producer's span, the pictures' or the
// sound's. It owns its reader of its range's file (a MediaServer source),
// its copy of that range's record, its timing figures and the bytes it
// handed out last, all under its own lock. Its place on the time line is
// the time line's cursor of the same kind, which belongs to the producer
// (ArchiveProducer says how the two locks nest).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "playback/producer/dynamic_timeline.h"
#include "playback/producer/media_server.h"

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

class kind_cursor {
 public:
  enum kind_t : int { video_kind = 0, audio_kind = 1 };

  explicit kind_cursor(int k) : kind(k) {}
  kind_cursor(const kind_cursor&) = delete;
  kind_cursor& operator=(const kind_cursor&) = delete;

  // The members below are the cursor's own, under `lock` (held across one
  // pull or seek of this kind).
  const int kind;
  std::mutex lock;
  MediaServer source;
  std::atomic<bool> file_open{false};
  bool has_record = false;
  archive_entry_info record;  // copy of its range's record
  timeline_range range;       // its range
  int64_t range_end_ms = 0;   // its range's end, ms from the time line's begin
  bool skipped = false;       // ranges without records passed, not yet told
  bool key_frame_needed = false;
  bool before_start = false;  // reverse play ran off the first range
  bool range_done = false;    // sound: the silence of the range was told
  double speed = 1.0;         // the speed its source plays at
  double ms_per_frame = 0;
  int64_t last_frame_index = 0;
  std::vector<uint8_t> frame;  // the bytes last handed out

  // Closes its file.
  void close();
  void reset_timing();
  // The frame figures from its record, its range and its file.
  void recalc_timing();
  // Positions the file just opened for play in the direction asked (in
  // reverse at the range's end) and counts it open; -1 (logged) on failure.
  int start(bool reverse);
  // Hands out `bytes` as its last frame (the storage it replaces goes back
  // to the source).
  void deliver(frame_out& out, std::vector<uint8_t>&& bytes, int32_t type, int64_t pts_ms);
  // The result of a delivery: 2 the first time after passing empty ranges.
  int32_t told();
};

}  // namespace producer
