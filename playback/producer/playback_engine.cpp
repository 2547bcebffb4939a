// ArchiveProducer: frame delivery by each kind's cursor, opening the
// cursor's range's file, passing over ranges that cannot be played, and
// reverse pacing.
#include <chrono>
#include <cmath>

#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

namespace {

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool emptyRange(const timeline_item* item) {
  return item->state == no_records || item->state == failed_record;
}

}  // namespace

int32_t ArchiveProducer::zelk_get_current_frame_ex(int64_t* pts_ms, const char** data,
                                                   uint32_t* size, int32_t* frame_type, bool* key,
                                                   bool reverse) {
  const int kind = kind_of(frame_type != nullptr ? *frame_type : -1);
  note_pull(kind);
  cursor& c = cursors_[kind];
  frame_out out;
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    try {
      result = kind == video_kind ? pull_video(c, out, reverse) : pull_audio(c, out);
    } catch (const std::exception& e) {
      // A records description that cannot be read while looking for a file.
      PLOG(1, "%s", e.what());
      c.reset_timing();
      out = frame_out{};
      result = -1;
    }
  }
  if (pts_ms != nullptr) *pts_ms = out.pts_ms;
  if (data != nullptr) *data = out.data;
  if (size != nullptr) *size = out.size;
  if (frame_type != nullptr) *frame_type = out.type;
  if (key != nullptr) *key = false;
  return result;
}

int32_t ArchiveProducer::pull_video(cursor& c, frame_out& out, bool reverse) {
  apply_speed(c);
  for (;;) {
    if (!c.file_open) {
      const int opened = open_current(c, reverse);
      if (opened != 0) return opened;
      if (c.skipped) PLOG(2, "Prepare skip empty range for plugins");
      // Each recording's codec data comes before its first picture.
      c.deliver(out, std::vector<uint8_t>(c.source.description().video.codec_data), zelk_key_frame,
              c.record.offset + (reverse ? c.record.range_duration : 0));
      PLOG(3, "send extradata to gstreamer. size = %u", out.size);
      return c.told();
    }
    // Frames kept over a pause come again before new ones.
    if (std::optional<cached_frame> cached = pauseCache_.take()) {
      c.deliver(out, std::move(cached->bytes), cached->frame_type, cached->pts_ms);
      return 0;
    }
    if (c.skipped)
      PLOG(2, "Prepare skip empty range for plugins after errors in internal_open_file");
    std::optional<source_frame> frame;
    if (c.key_frame_needed) {
      c.key_frame_needed = false;
      PLOG(4, "Recalc count frames: rate = %f", c.speed);
      frame = c.source.read_next_key_frame();
      c.recalc_timing();
    } else {
      frame = c.source.read_next();
    }
    if (reverse && frame && !pauseCache_.is_paused()) pace(c);
    if (frame && (reverse || static_cast<int64_t>(frame->index) <= c.last_frame_index)) {
      const int64_t pts = static_cast<int64_t>(frame->index * c.ms_per_frame) + c.record.offset;
      const uint32_t index = frame->index;
      c.deliver(out, std::move(frame->data), frame->kind, pts);
      pauseCache_.store(c.frame, out.type, pts, index);
      return c.told();
    }
    if (end_of_file(c, reverse) != 0) return 1;
  }
}

// Sound goes forwards only. A recording without sound answers an empty
// frame stamped with its range's end: nothing until then.
int32_t ArchiveProducer::pull_audio(cursor& c, frame_out& out) {
  for (;;) {
    if (c.range_done && end_of_file(c, false) != 0) return 1;
    if (!c.file_open) {
      const int opened = open_current(c, false);
      if (opened != 0) return opened;
    }
    const double next = c.source.next_audio_time();
    const bool inRange = c.ms_per_frame == 0 || next < (c.last_frame_index + 1) * c.ms_per_frame;
    if (next >= 0 && inRange) {
      if (std::optional<source_frame> frame = c.source.read_next_audio()) {
        c.deliver(out, std::move(frame->data), zelk_audio_frame, frame->time + c.record.offset);
        return c.told();
      }
    }
    const media_client::AudioInfo& sound = c.source.description().audio;
    if (sound.codec == audio::none || sound.frame_quantity == 0) {
      c.range_done = true;
      c.deliver(out, {}, zelk_audio_frame, c.range_end_ms);
      return c.told();
    }
    if (end_of_file(c, false) != 0) return 1;
  }
}

// The open file has ended: on to the neighbouring range (0), or 1 when
// there is none.
int32_t ArchiveProducer::end_of_file(cursor& c, bool reverse) {
  c.close();
  std::lock_guard<std::mutex> line(lineLock_);
  timeline_->use_cursor(c.kind);
  if (skip_empty_ranges(c, reverse) == nullptr) {
    // The time line keeps its first range current when reverse play runs
    // off it: it must not be opened again until a seek or a new span.
    c.before_start = reverse;
    c.reset_timing();
    return 1;
  }
  return 0;
}

// The picture cursor takes up the producer's speed.
void ArchiveProducer::apply_speed(cursor& c) {
  double speed;
  {
    std::lock_guard<std::mutex> line(lineLock_);
    speed = speed_;
  }
  if (speed == c.speed || !c.source.set_speed(speed)) return;
  c.speed = speed;
  c.key_frame_needed = true;
}

void ArchiveProducer::pace(cursor& c) {
  const int64_t now = steadyNanoseconds();
  if (lastDelivery_ == 0 || c.speed == 0) {  // no pace without a speed
    lastDelivery_ = now;
    return;
  }
  const int64_t wait = static_cast<int64_t>(c.source.average_gop() * c.ms_per_frame * 1000000.0 /
                                            std::fabs(c.speed));
  const int64_t since = now - lastDelivery_;
  if (since >= wait) {
    lastDelivery_ = now;
    return;
  }
  const int64_t remaining = wait - since;
  std::unique_lock<std::mutex> hold(pacingLock_);
  // A pause ends the wait, also one asked for just before the wait began.
  pacing_.wait_for(hold, std::chrono::nanoseconds(remaining),
                   [this] { return pauseCache_.is_paused(); });
  lastDelivery_ = now + remaining;
}

// Under the cursor's lock: a copy of its range's record; false when its
// range has none.
bool ArchiveProducer::take_record(cursor& c) {
  std::lock_guard<std::mutex> line(lineLock_);
  c.has_record = false;
  if (!timeline_ || c.before_start) return false;
  timeline_->use_cursor(c.kind);
  const timeline_item* item = timeline_->current_range();
  if (item == nullptr || item->state != record) return false;
  c.record = boost::any_cast<const archive_entry_info&>(item->payload);
  c.range = item->range;
  c.record.begin = item->range.begin / kTicksPerSecond;
  c.record.end = item->range.end / kTicksPerSecond;
  c.record.range_duration = item->range.length() / 10000;
  c.range_end_ms = (item->range.end - timeline_->span().begin) / 10000;
  c.has_record = true;
  return true;
}

int ArchiveProducer::open_current(cursor& c, bool reverse) {
  if (c.file_open) {
    PLOG(1, "File is already opened!");
    return -2;
  }
  for (;;) {
    if (!take_record(c)) {
      PLOG(2, "End of range");
      return 1;
    }
    const std::string& file = c.record.file;
    if (c.source.open(file) != 0) {
      PLOG(2, "Open file failed, skip: %s", file.c_str());
      mark_range_empty_and_skip(c, reverse);
      continue;
    }
    const media_client::Result& d = c.source.description();
    const bool playable = c.kind == audio_kind
                              ? d.video.frame_quantity != 0 || d.audio.frame_quantity != 0
                              : d.video.frame_quantity != 0;
    if (!playable) {
      PLOG(2, "File has no playable frames, skip: %s", file.c_str());
      c.close();
      mark_range_empty_and_skip(c, reverse);
      continue;
    }
    {
      std::lock_guard<std::mutex> line(lineLock_);
      store_file_figures(c);
    }
    PLOG(3, "Open file %s", file.c_str());
    if (c.start(reverse) == 0) return 0;
    PLOG(2, "Failed to start playback, skip: %s", file.c_str());
    c.reset_timing();
    if (c.source.is_open()) c.close();
    mark_range_empty_and_skip(c, reverse);
  }
}

// Under lineLock_ with the cursor's place chosen on the time line.
timeline_item* ArchiveProducer::skip_empty_ranges(cursor& c, bool reverse) {
  auto step = [&] {
    return reverse ? timeline_->move_to_prev_range() : timeline_->move_to_next_range();
  };
  timeline_item* item = step();
  while (item != nullptr && emptyRange(item)) {
    PLOG(2, "Found range with no records: %s", to_string(item->range).c_str());
    c.skipped = true;
    item = step();
  }
  return item;
}

void ArchiveProducer::mark_range_empty_and_skip(cursor& c, bool reverse) {
  std::lock_guard<std::mutex> line(lineLock_);
  timeline_->use_cursor(c.kind);
  if (timeline_item* item = timeline_->current_range()) {
    item->state = failed_record;
    item->payload = boost::any();
  }
  skip_empty_ranges(c, reverse);
  c.skipped = true;
}

}  // namespace producer
