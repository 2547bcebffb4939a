// ArchiveProducer: frame delivery, opening the current range's file, passing
// over ranges that cannot be played, and reverse pacing.
#include <chrono>
#include <cmath>

#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

namespace {

bool hasVideo(int mediaType) { return mediaType == only_video || mediaType == all_media; }

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int32_t ArchiveProducer::zelk_get_current_frame_ex(int64_t* pts_ms, const char** data,
                                                   uint32_t* size, int32_t* frame_type, bool* key,
                                                   bool reverse) {
  int64_t pts = 0;
  const char* bytes = nullptr;
  uint32_t length = 0;
  int32_t type = -1;
  int32_t result;
  try {
    result = next_frame(&pts, &bytes, &length, &type, reverse);
  } catch (const std::exception& e) {
    // A records description that cannot be read while looking for a file.
    PLOG(1, "%s", e.what());
    reset_timing();
    result = -1;
  }
  if (pts_ms != nullptr) *pts_ms = pts;
  if (data != nullptr) *data = bytes;
  if (size != nullptr) *size = length;
  if (frame_type != nullptr) *frame_type = type;
  if (key != nullptr) *key = false;
  return result;
}

int32_t ArchiveProducer::next_frame(int64_t* pts_ms, const char** data, uint32_t* size,
                                    int32_t* frame_type, bool reverse) {
  for (;;) {
    const double speed = source_.speed();
    const int mediaType = source_.media_type();
    int32_t result = 0;
    if (!fileOpen_) {
      const int opened = internal_open_file(reverse);
      if (opened != 0) return opened;
      if (skippedRange_) {
        PLOG(2, "Prepare skip empty range for plugins");
        skippedRange_ = false;
        result = 2;
      }
      if (hasVideo(mediaType)) {
        const std::vector<uint8_t>& codecData = source_.description().video.codec_data;
        std::vector<uint8_t>& buffer = frame_buffer();
        buffer = codecData;
        *data = buffer.empty() ? nullptr : reinterpret_cast<const char*>(buffer.data());
        *size = static_cast<uint32_t>(buffer.size());
        *frame_type = 1;
        const archive_entry_info* record = current_record();
        if (record != nullptr) *pts_ms = record->offset + (reverse ? record->range_duration : 0);
        PLOG(3, "send extradata to gstreamer. size = %u", *size);
        return result;
      }
    } else if (skippedRange_) {
      PLOG(2, "Prepare skip empty range for plugins after errors in internal_open_file");
      skippedRange_ = false;
      result = 2;
    }
    try {
      if (std::optional<cached_frame> cached = pauseCache_.take()) {
        std::vector<uint8_t>& buffer = frame_buffer();
        buffer = std::move(cached->bytes);
        *data = reinterpret_cast<const char*>(buffer.data());
        *size = static_cast<uint32_t>(buffer.size());
        *frame_type = cached->frame_type;
        *pts_ms = cached->pts_ms;
        return result;
      }
      std::optional<source_frame> frame;
      if (keyFrameNeeded_) {
        keyFrameNeeded_ = false;
        PLOG(4, "Recalc count frames: rate = %f", speed);
        frame = source_.read_next_key_frame();
        recalc_timing();
      } else {
        frame = source_.read_next();
      }
      fileOpen_ = frame.has_value();
      if (reverse && hasVideo(mediaType) && frame && !pauseCache_.is_paused()) pace(speed);
      if (fileOpen_ && (reverse || static_cast<int64_t>(frame->index) <= lastFrameIndex_)) {
        const archive_entry_info* record = current_record();
        std::vector<uint8_t>& buffer = frame_buffer();
        buffer.swap(frame->data);
        *pts_ms = static_cast<int64_t>(frame->index * msPerFrame_) +
                  (record != nullptr ? record->offset : 0);
        *data = reinterpret_cast<const char*>(buffer.data());
        *size = static_cast<uint32_t>(buffer.size());
        *frame_type = frame->kind;
        pauseCache_.store(buffer, frame->kind, *pts_ms, frame->index);
        source_.recycle(std::move(frame->data));
        return result;
      }
      fileOpen_ = false;
      source_.close();
      if (skip_empty_ranges(reverse) == nullptr) {
        // The time line keeps its first range current when reverse play runs
        // off it: it must not be opened again until a seek or a new span.
        beforeStart_ = reverse;
        reset_timing();
        return 1;
      }
      // The next range: open its file and deliver from it.
    } catch (const std::exception& e) {
      reset_timing();
      PLOG(1, "%s", e.what());
      return -1;
    }
  }
}

void ArchiveProducer::pace(double speed) {
  const int64_t now = steadyNanoseconds();
  if (lastDelivery_ == 0 || speed == 0) {  // no pace without a speed
    lastDelivery_ = now;
    return;
  }
  const int64_t wait =
      static_cast<int64_t>(source_.average_gop() * msPerFrame_ * 1000000.0 / std::fabs(speed));
  const int64_t since = now - lastDelivery_;
  if (since >= wait) {
    lastDelivery_ = now;
    return;
  }
  const int64_t remaining = wait - since;
  std::unique_lock<std::mutex> hold(pacingLock_);
  // A pause (zelk_set_pre_paused) ends the wait, also one asked for just
  // before the wait began.
  pacing_.wait_for(hold, std::chrono::nanoseconds(remaining),
                   [this] { return pauseCache_.is_paused(); });
  lastDelivery_ = now + remaining;
}

int ArchiveProducer::internal_open_file(bool reverse) {
  if (fileOpen_) {
    PLOG(1, "File is already opened!");
    return -2;
  }
  for (;;) {
    archive_entry_info* record = beforeStart_ ? nullptr : current_record();
    if (record == nullptr) {
      PLOG(2, "End of range");
      return 1;
    }
    if (source_.open(record->file) != 0) {
      PLOG(2, "Open file failed, skip: %s", record->file.c_str());
      mark_range_empty_and_skip(reverse);
      continue;
    }
    const media_client::Result& d = source_.description();
    const bool playable = source_.media_type() == only_audio
                              ? d.video.frame_quantity != 0 || d.audio.frame_quantity != 0
                              : d.video.frame_quantity != 0;
    if (!playable) {
      PLOG(2, "File has no playable frames, skip: %s", record->file.c_str());
      fileOpen_ = false;
      source_.close();
      mark_range_empty_and_skip(reverse);
      continue;
    }
    store_file_figures(*record);
    if (record->range_duration == 0) {
      const timeline_range& range = timeline_->current_range()->range;
      record->begin = range.begin / kTicksPerSecond;
      record->end = range.end / kTicksPerSecond;
      record->range_duration = range.length() / 10000;
    }
    PLOG(3, "Open file %s", record->file.c_str());
    const std::string file = record->file;
    if (start_playback(*record, reverse) == 0) return 0;
    PLOG(2, "Failed to start playback, skip: %s", file.c_str());
    reset_timing();
    zelk_close();
    mark_range_empty_and_skip(reverse);
  }
}

int ArchiveProducer::start_playback(archive_entry_info& record, bool reverse) {
  try {
    if (reverse) {
      PLOG(3, "Pause before seek (reverse mode) %s", record.file.c_str());
      source_.pause();
      const int64_t fileMs = source_.description().video.duration.total_milliseconds();
      int64_t position = 0;
      if (record.range_duration == record.duration) {
        position = fileMs;
      } else if (record.duration != 0) {
        position = fileMs * record.range_duration / record.duration;
      }
      source_.seek_to_ms(static_cast<uint32_t>(std::max<int64_t>(0, position)));
      keyFrameNeeded_ = true;
    }
    recalc_timing();
    source_.set_required_type_frames();
    fileOpen_ = true;
    apply_pending_speed();
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "%s", e.what());
    return -1;
  }
}

// A speed given while no file was open takes effect with the next file.
void ArchiveProducer::apply_pending_speed() {
  if (!pendingSpeedSet_) return;
  pendingSpeedSet_ = false;
  const double before = source_.speed();
  if (source_.set_speed(pendingSpeed_) && pendingSpeed_ != before) keyFrameNeeded_ = true;
}

timeline_item* ArchiveProducer::skip_empty_ranges(bool reverse) {
  auto step = [&] {
    return reverse ? timeline_->move_to_prev_range() : timeline_->move_to_next_range();
  };
  timeline_item* item = step();
  while (item != nullptr && (item->state == no_records || item->state == failed_record)) {
    PLOG(2, "Found range with no records: %s", to_string(item->range).c_str());
    skippedRange_ = true;
    item = step();
  }
  return item;
}

void ArchiveProducer::mark_range_empty_and_skip(bool reverse) {
  if (timeline_item* item = timeline_->current_range()) {
    item->state = failed_record;
    item->payload = boost::any();
  }
  skip_empty_ranges(reverse);
  skippedRange_ = true;
}

}  // namespace producer
