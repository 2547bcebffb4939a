#include "playback/producer/kind_cursor.h"

#include <algorithm>

#include "playback/producer/producer_log.h"

namespace producer {

void kind_cursor::close() {
  file_open = false;
  range_done = false;
  source.close();
}

void kind_cursor::reset_timing() {
  ms_per_frame = 0;
  last_frame_index = 0;
}

void kind_cursor::recalc_timing() {
  if (!has_record) return;
  const int64_t d = record.duration;
  const int64_t n = source.description().video.frame_quantity;
  const int64_t r = range.length() / 10000;
  if (n != 0 && d != 0) {
    ms_per_frame = static_cast<double>(d) / static_cast<double>(n);
    last_frame_index = r == d ? n : n * r / d;
  } else {
    reset_timing();
  }
}

int kind_cursor::start(bool reverse) {
  try {
    if (reverse) {
      PLOG(3, "Pause before seek (reverse mode) %s", record.file.c_str());
      source.pause();
      const int64_t fileMs = source.description().video.duration.total_milliseconds();
      int64_t position = 0;
      if (record.range_duration == record.duration) {
        position = fileMs;
      } else if (record.duration != 0) {
        position = fileMs * record.range_duration / record.duration;
      }
      source.seek_to_ms(static_cast<uint32_t>(std::max<int64_t>(0, position)));
      key_frame_needed = true;
    }
    recalc_timing();
    source.set_required_type_frames();
    file_open = true;
    range_done = false;
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "%s", e.what());
    return -1;
  }
}

void kind_cursor::deliver(frame_out& out, std::vector<uint8_t>&& bytes, int32_t type,
                          int64_t pts_ms) {
  frame.swap(bytes);
  source.recycle(std::move(bytes));
  out.data = frame.empty() ? nullptr : reinterpret_cast<const char*>(frame.data());
  out.size = static_cast<uint32_t>(frame.size());
  out.type = type;
  out.pts_ms = pts_ms;
}

int32_t kind_cursor::told() {
  if (!skipped) return 0;
  skipped = false;
  return 2;
}

}  // namespace producer
