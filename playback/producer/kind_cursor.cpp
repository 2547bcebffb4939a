// kind_cursor: frame delivery of one kind, opening its range's file, passing
// over ranges that cannot be played, seeking, and the pictures' reverse pace.
#include "playback/producer/kind_cursor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "playback/producer/producer_log.h"
#include "playback/producer/whole_number.h"

namespace producer {

namespace {

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The longest paced wait between two pictures going back: a minute.
constexpr int64_t kLongestPaceNs = 60000000000;

// Pictures going back that follow a seek without a wait. A parser
// downstream (h264parse) plays a reverse segment in runs of frames and
// holds each picture until the next one comes, so the first picture only
// leaves it with the second: with both out at once, a reverse PLAY is
// answered when its first picture is ready, not one GOP / |rate| later.
constexpr int kUnpacedAfterSeek = 2;

bool emptyRange(const timeline_item* item) {
  return item->state == no_records || item->state == failed_record;
}

}  // namespace

int32_t kind_cursor::pull(frame_out& out, bool reverse) {
  std::lock_guard<std::mutex> hold(lock_);
  try {
    return kind_ == video_kind ? pull_video(out, reverse) : pull_audio(out);
  } catch (const std::exception& e) {
    // A records description that cannot be read while looking for a file.
    PLOG(1, "%s", e.what());
    reset_timing();
    out = frame_out{};
    return -1;
  }
}

bool kind_cursor::close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!fileOpen_) return false;
  close_file();
  return true;
}

void kind_cursor::set_media_server(const char* address, uint16_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  source_.set_media_server(address, port);
}

void kind_cursor::open_for_figures(const std::function<bool()>& known) {
  std::lock_guard<std::mutex> hold(lock_);
  if (known()) return;  // a pull of this kind stored them meanwhile
  open_first();
}

int32_t kind_cursor::ready() {
  std::lock_guard<std::mutex> hold(lock_);
  return open_first();
}

int32_t kind_cursor::open_first() {
  if (fileOpen_) return 0;
  try {
    if (open_current(false) != 0) return 1;
  } catch (const std::exception& e) {
    PLOG(1, "%s", e.what());
    return -1;
  }
  // Opened ahead of the first pull, which still hands out its codec data.
  announce_ = kind_ == video_kind;
  return 0;
}

void kind_cursor::restart(kind_cursor& video, kind_cursor& audio,
                          const std::function<void()>& new_line) {
  std::scoped_lock both(video.lock_, audio.lock_);
  for (kind_cursor* c : {&video, &audio}) {
    if (c->fileOpen_) c->close_file();
    c->beforeStart_ = c->skipped_ = c->hasRecord_ = false;
    c->reset_timing();
  }
  new_line();
}

void kind_cursor::pass_empty_first_range(std::unique_lock<std::mutex>& line) {
  host_.line()->use_cursor(kind_);
  const timeline_item* first = completed(line, host_.line()->current_range());
  if (first != nullptr && emptyRange(first)) skip_empty_ranges(line, false);
}

int32_t kind_cursor::pull_video(frame_out& out, bool reverse) {
  apply_speed();
  pause_frame_cache& pauseCache = host_.picture_pause_cache();
  for (;;) {
    if (!fileOpen_) {
      const int opened = open_current(reverse);
      if (opened != 0) return opened;
      announce_ = true;
    }
    if (announce_) {
      announce_ = false;
      if (skipped_) PLOG(2, "Prepare skip empty range for plugins");
      // Each recording's codec data comes before its first picture.
      deliver(out, std::vector<uint8_t>(source_.description().video.codec_data), zelk_key_frame,
              record_.offset + (reverse ? record_.range_duration : 0));
      PLOG(3, "send extradata to gstreamer. size = %u", out.size);
      return told();
    }
    // Frames kept over a pause come again before new ones.
    if (std::optional<cached_frame> cached = pauseCache.take()) {
      deliver(out, std::move(cached->bytes), cached->frame_type, cached->pts_ms);
      return 0;
    }
    if (skipped_) PLOG(2, "Prepare skip empty range for plugins after errors in open_current");
    std::optional<source_frame> frame;
    if (keyFrameNeeded_) {
      keyFrameNeeded_ = false;
      PLOG(4, "Recalc count frames: rate = %f", speed_);
      frame = source_.read_next_key_frame();
      recalc_timing();
    } else {
      frame = source_.read_next();
    }
    if (reverse && frame && !pauseCache.is_paused()) pace();
    if (frame && (reverse || static_cast<int64_t>(frame->index) <= lastFrameIndex_)) {
      const int64_t pts = whole_number<int64_t>(frame->index * msPerFrame_) + record_.offset;
      const uint32_t index = frame->index;
      deliver(out, std::move(frame->data), frame->kind, pts);
      pauseCache.store(frame_, out.type, pts, index);
      return told();
    }
    if (end_of_file(reverse) != 0) return 1;
  }
}

// Sound goes forwards only. A recording without sound answers an empty
// frame stamped with its range's end: nothing until then.
int32_t kind_cursor::pull_audio(frame_out& out) {
  for (;;) {
    if (rangeDone_ && end_of_file(false) != 0) return 1;
    if (!fileOpen_) {
      const int opened = open_current(false);
      if (opened != 0) return opened;
    }
    const double next = source_.next_audio_time();
    const bool inRange = msPerFrame_ == 0 || next < (lastFrameIndex_ + 1) * msPerFrame_;
    if (next >= 0 && inRange) {
      if (std::optional<source_frame> frame = source_.read_next_audio()) {
        deliver(out, std::move(frame->data), zelk_audio_frame, frame->time + record_.offset);
        return told();
      }
      continue;  // a frame that cannot be read, passed over
    }
    const media_client::AudioInfo& sound = source_.description().audio;
    if (sound.codec == audio::none || sound.frame_quantity == 0) {
      rangeDone_ = true;
      deliver(out, {}, zelk_audio_frame, rangeEndMs_);
      return told();
    }
    if (end_of_file(false) != 0) return 1;
  }
}

// The open file has ended: on to the neighbouring range (0), or 1 when
// there is none.
int32_t kind_cursor::end_of_file(bool reverse) {
  close_file();
  std::unique_lock<std::mutex> line(host_.line_lock());
  if (skip_empty_ranges(line, reverse) == nullptr) {
    // The time line keeps its first range current when reverse play runs
    // off it: it must not be opened again until a seek or a new span.
    beforeStart_ = reverse;
    reset_timing();
    return 1;
  }
  return 0;
}

// The picture cursor takes up the producer's speed.
void kind_cursor::apply_speed() {
  const double speed = host_.speed();
  if (speed == speed_ || !source_.set_speed(speed)) return;
  speed_ = speed;
  keyFrameNeeded_ = true;
}

void kind_cursor::pace() {
  const int64_t now = steadyNanoseconds();
  if (lastDelivery_ == 0 || speed_ == 0 || unpacedPictures_ > 0) {  // no pace without a speed
    unpacedPictures_ = std::max(0, unpacedPictures_ - 1);
    lastDelivery_ = now;
    return;
  }
  // The speed is a playable one (zelk_speed_playable), but the figures come
  // from the file: a damaged header's GOP never makes an endless wait.
  const double planned = source_.average_gop() * msPerFrame_ * 1000000.0 / std::fabs(speed_);
  const int64_t wait = !(planned > 0)             ? 0
                       : planned < kLongestPaceNs ? whole_number<int64_t>(planned)
                                                  : kLongestPaceNs;
  const int64_t since = now - lastDelivery_;
  if (since >= wait) {
    lastDelivery_ = now;
    return;
  }
  const int64_t remaining = wait - since;
  host_.wait_paced(remaining);
  lastDelivery_ = now + remaining;
}

// A copy of its range's record; false when its range has none. A range
// that the other kind failed to play meanwhile is passed over.
bool kind_cursor::take_record(bool reverse) {
  std::unique_lock<std::mutex> hold(host_.line_lock());
  hasRecord_ = false;
  dynamic_timeline* line = host_.line();
  if (line == nullptr || beforeStart_) return false;
  line->use_cursor(kind_);
  const timeline_item* item = line->current_range();
  if (item != nullptr && item->state == failed_record) {
    PLOG(2, "Found range with no records: %s", to_string(item->range).c_str());
    skipped_ = true;
    item = skip_empty_ranges(hold, reverse);
  }
  if (item == nullptr || item->state != record) return false;
  record_ = boost::any_cast<const archive_entry_info&>(item->payload);
  range_ = item->range;
  record_.begin = item->range.begin / kTicksPerSecond;
  record_.end = item->range.end / kTicksPerSecond;
  record_.range_duration = item->range.length() / 10000;
  rangeEndMs_ = (item->range.end - line->span().begin) / 10000;
  hasRecord_ = true;
  return true;
}

int kind_cursor::open_current(bool reverse) {
  if (fileOpen_) {
    PLOG(1, "File is already opened!");
    return -2;
  }
  for (;;) {
    if (!take_record(reverse)) {
      PLOG(2, "End of range");
      return 1;
    }
    const std::string& file = record_.file;
    if (source_.open(file) != 0) {
      PLOG(2, "Open file failed, skip: %s", file.c_str());
      mark_range_empty_and_skip(reverse);
      continue;
    }
    const media_client::Result& d = source_.description();
    const bool playable = kind_ == audio_kind
                              ? d.video.frame_quantity != 0 || d.audio.frame_quantity != 0
                              : d.video.frame_quantity != 0;
    if (!playable) {
      PLOG(2, "File has no playable frames, skip: %s", file.c_str());
      close_file();
      mark_range_empty_and_skip(reverse);
      continue;
    }
    host_.store_file_figures(kind_, d, record_.duration);
    PLOG(3, "Open file %s", file.c_str());
    if (start(reverse) == 0) return 0;
    PLOG(2, "Failed to start playback, skip: %s", file.c_str());
    reset_timing();
    if (source_.is_open()) close_file();
    mark_range_empty_and_skip(reverse);
  }
}

// Under `line`, the item its cursor reached by the move just made, loaded:
// records the move wanted are loaded with the lock dropped, and the move
// goes on with them from where it stopped (the other kind may have loaded
// them meanwhile, or loaded or cut up the stretch around them).
timeline_item* kind_cursor::completed(std::unique_lock<std::mutex>& line, timeline_item* reached) {
  while (host_.load_wanted(line)) {
    host_.line()->use_cursor(kind_);
    host_.line()->ensure_current_loaded();
    reached = host_.line()->current_range();
  }
  return reached;
}

// Under `line`: its cursor to the neighbouring range that is not empty.
timeline_item* kind_cursor::skip_empty_ranges(std::unique_lock<std::mutex>& line, bool reverse) {
  dynamic_timeline& timeline = *host_.line();  // a new span waits for this cursor's lock
  auto step = [&] {
    timeline.use_cursor(kind_);
    return completed(line, reverse ? timeline.move_to_prev_range() : timeline.move_to_next_range());
  };
  timeline_item* item = step();
  while (item != nullptr && emptyRange(item)) {
    PLOG(2, "Found range with no records: %s", to_string(item->range).c_str());
    skipped_ = true;
    item = step();
  }
  return item;
}

void kind_cursor::mark_range_empty_and_skip(bool reverse) {
  std::unique_lock<std::mutex> hold(host_.line_lock());
  dynamic_timeline& line = *host_.line();
  line.use_cursor(kind_);
  if (timeline_item* item = line.current_range()) {
    item->state = failed_record;
    item->payload = boost::any();
  }
  skip_empty_ranges(hold, reverse);
  skipped_ = true;
}

int32_t kind_cursor::seek(int64_t offset_ms, bool reverse) {
  std::lock_guard<std::mutex> hold(lock_);
  bool openFile = false;
  {
    std::unique_lock<std::mutex> lineHold(host_.line_lock());
    dynamic_timeline* line = host_.line();
    if (line == nullptr) return -1;
    if (offset_ms * 10000 >= line->span().length()) {
      // Refused before the time line moves: playback stays where it was.
      PLOG(1, "seek on timeline failed");
      return -1;
    }
    beforeStart_ = false;
    try {
      line->use_cursor(kind_);
      const timeline_item* remembered = line->current_range();
      if (!seek_line(lineHold, offset_ms)) {
        PLOG(1, "seek on timeline failed");
        return -1;
      }
      PLOG(3, "After seek in timeline");
      const timeline_item* item = line->current_range();
      if (item == nullptr) {
        if (kind_ == video_kind) host_.picture_pause_cache().reset();
        return 1;
      }
      if (item != remembered && fileOpen_) close_file();
      if (!fileOpen_) {
        if (emptyRange(item)) {
          if (kind_ == video_kind) host_.picture_pause_cache().reset();
          skipped_ = true;
          return skip_empty_ranges(lineHold, reverse) != nullptr ? 0 : 1;
        }
        openFile = true;
      }
    } catch (const std::exception& e) {
      // A records description that cannot be read.
      PLOG(1, "%s", e.what());
      return -1;
    }
  }
  if (openFile) {
    int32_t opened;
    try {
      opened = open_current(reverse);
    } catch (const std::exception& e) {
      PLOG(1, "%s", e.what());
      return -1;
    }
    if (opened < 0) {
      PLOG(1, "ArchiveProducer::do_seek: open file failed: %d", opened);
      return opened;
    }
    if (!hasRecord_) {
      PLOG(1, "ArchiveProducer::do_seek: invalid file (null)");
      return -1;
    }
    PLOG(4, "Seek to %lld. Found file: %s", static_cast<long long>(offset_ms),
         record_.file.c_str());
  } else {
    PLOG(4, "Seek to %lld", static_cast<long long>(offset_ms));
  }
  return seek_in_file(offset_ms);
}

// Under `line`: its cursor to the range that holds the offset, loading the
// records the seek wants with the lock dropped and seeking again with them.
bool kind_cursor::seek_line(std::unique_lock<std::mutex>& line, int64_t offset_ms) {
  bool found = host_.line()->seek_range_by_offset(offset_ms * 10000);
  while (host_.load_wanted(line)) {
    host_.line()->use_cursor(kind_);
    found = host_.line()->seek_range_by_offset(offset_ms * 10000);
  }
  return found;
}

int32_t kind_cursor::seek_in_file(int64_t offset_ms) {
  if (!hasRecord_) return -1;
  try {
    PLOG(3, "Pause before seek %s", record_.file.c_str());
    source_.pause();
    int64_t local = offset_ms - record_.offset;
    if (local < 0) {
      if (logEnabledFor(2)) {
        logStream(2, currentThreadId(), " @ kind_cursor::seek_in_file @ ",
                  "Negative offset for seek (",
                  std::chrono::nanoseconds(std::chrono::milliseconds(local)), "). Reset to 0");
      }
      local = 0;
    }
    const int64_t fileMs = source_.description().video.duration.total_milliseconds();
    if (fileMs == 0) {
      PLOG(1, "Record duration is null for seek (no file?)");
      return -1;
    }
    const int64_t position = record_.duration != 0 ? fileMs * local / record_.duration : 0;
    PLOG(3,
         "Seek for MediaServer to %.2f sec (for local range: %.2f, for global range: %.2f) in %s",
         local / 1000.0, position / 1000.0, offset_ms / 1000.0, record_.file.c_str());
    if (kind_ == video_kind && host_.speed() > kFastestEveryPicture) {
      // Key frames only, from where play stands on: the key frame at or
      // after the target, so that a fast play resumed where it stood does
      // not start with the key frame it showed last.
      source_.seek_to_frame_from_ms(static_cast<uint32_t>(position));
    } else {
      // Sound starts with the frame playing at the picture's key frame.
      source_.seek_to_key_frame_ms(static_cast<uint32_t>(position));
    }
    rangeDone_ = false;
    if (kind_ == video_kind) {
      host_.picture_pause_cache().reset();
      keyFrameNeeded_ = true;
      unpacedPictures_ = kUnpacedAfterSeek;
    }
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "%s", e.what());
    return -1;
  }
}

void kind_cursor::close_file() {
  fileOpen_ = false;
  announce_ = false;
  rangeDone_ = false;
  source_.close();
}

void kind_cursor::reset_timing() {
  msPerFrame_ = 0;
  lastFrameIndex_ = 0;
}

void kind_cursor::recalc_timing() {
  if (!hasRecord_) return;
  const int64_t d = record_.duration;
  const int64_t n = source_.description().video.frame_quantity;
  const int64_t r = range_.length() / 10000;
  if (n != 0 && d != 0) {
    msPerFrame_ = static_cast<double>(d) / static_cast<double>(n);
    lastFrameIndex_ = r == d ? n : n * r / d;
  } else {
    reset_timing();
  }
}

int kind_cursor::start(bool reverse) {
  try {
    if (reverse) {
      PLOG(3, "Pause before seek (reverse mode) %s", record_.file.c_str());
      source_.pause();
      const int64_t fileMs = source_.description().video.duration.total_milliseconds();
      int64_t position = 0;
      if (record_.range_duration == record_.duration) {
        position = fileMs;
      } else if (record_.duration != 0) {
        position = fileMs * record_.range_duration / record_.duration;
      }
      source_.seek_to_ms(static_cast<uint32_t>(std::max<int64_t>(0, position)));
      keyFrameNeeded_ = true;
    }
    recalc_timing();
    source_.set_required_type_frames();
    fileOpen_ = true;
    rangeDone_ = false;
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "%s", e.what());
    return -1;
  }
}

void kind_cursor::deliver(frame_out& out, std::vector<uint8_t>&& bytes, int32_t type,
                          int64_t pts_ms) {
  frame_.swap(bytes);
  source_.recycle(std::move(bytes));
  out.data = frame_.empty() ? nullptr : reinterpret_cast<const char*>(frame_.data());
  out.size = static_cast<uint32_t>(frame_.size());
  out.type = type;
  out.pts_ms = pts_ms;
}

int32_t kind_cursor::told() {
  if (!skipped_) return 0;
  skipped_ = false;
  return 2;
}

}  // namespace producer
