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

int ArchiveProducer::queue_of(int32_t kind) {
  if (kind == zelk_audio_frame) return audio_queue;
  if (kind == zelk_video_frame || kind == zelk_key_frame) return video_queue;
  return any_queue;
}

int32_t ArchiveProducer::zelk_get_current_frame_ex(int64_t* pts_ms, const char** data,
                                                   uint32_t* size, int32_t* frame_type, bool* key,
                                                   bool reverse) {
  int64_t pts = 0;
  const char* bytes = nullptr;
  uint32_t length = 0;
  int32_t type = frame_type != nullptr ? *frame_type : -1;
  int32_t result;
  try {
    std::lock_guard<std::recursive_mutex> hold(pullLock_);
    result = data == nullptr ? read_ahead(type, reverse)
                             : next_frame(&pts, &bytes, &length, &type, reverse);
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

// *frame_type names the kind wanted on entry and the kind delivered on return.
int32_t ArchiveProducer::next_frame(int64_t* pts_ms, const char** data, uint32_t* size,
                                    int32_t* frame_type, bool reverse) {
  const int wanted = queue_of(*frame_type);
  *frame_type = -1;
  if (wanted != any_queue) consumer_[wanted] = pulledSinceSeek_[wanted] = true;
  for (;;) {
    // Frames kept over a pause come again before new ones, while their file
    // is still playing.
    if (wanted != audio_queue && fileOpen_) {
      if (std::optional<cached_frame> cached = pauseCache_.take()) {
        std::vector<uint8_t>& buffer = frame_buffer();
        buffer = std::move(cached->bytes);
        *data = reinterpret_cast<const char*>(buffer.data());
        *size = static_cast<uint32_t>(buffer.size());
        *frame_type = cached->frame_type;
        *pts_ms = cached->pts_ms;
        return 0;
      }
    }
    int32_t result = 0;
    if (deliver_queued(wanted, pts_ms, data, size, frame_type, &result)) return result;
    const int32_t filled = fill_queues(reverse);
    if (filled != 0) {
      // The end of the time line: what the last file left in the queue first.
      if (filled == 1 && deliver_queued(wanted, pts_ms, data, size, frame_type, &result)) {
        return result;
      }
      return filled;
    }
  }
}

int32_t ArchiveProducer::read_ahead(int32_t kind, bool reverse) {
  const int wanted = queue_of(kind);
  if (wanted != any_queue) consumer_[wanted] = true;
  for (;;) {
    if (wanted == any_queue ? !queues_[video_queue].empty() || !queues_[audio_queue].empty()
                            : !queues_[wanted].empty()) {
      return 0;
    }
    const int32_t filled = fill_queues(reverse);
    if (filled != 0) return filled;
  }
}

bool ArchiveProducer::deliver_queued(int kind, int64_t* pts_ms, const char** data, uint32_t* size,
                                     int32_t* frame_type, int32_t* result) {
  if (kind == any_queue) {
    const bool hasVideoFrame = !queues_[video_queue].empty();
    const bool hasAudioFrame = !queues_[audio_queue].empty();
    if (!hasVideoFrame && !hasAudioFrame) return false;
    kind = !hasAudioFrame || (hasVideoFrame && queues_[video_queue].front().order <
                                                   queues_[audio_queue].front().order)
               ? video_queue
               : audio_queue;
  }
  std::deque<queued_frame>& queue = queues_[kind];
  if (queue.empty()) return false;
  queued_frame frame = std::move(queue.front());
  queue.pop_front();
  std::vector<uint8_t>& buffer = frame_buffer();
  buffer.swap(frame.bytes);
  source_.recycle(std::move(frame.bytes));
  *data = buffer.empty() ? nullptr : reinterpret_cast<const char*>(buffer.data());
  *size = static_cast<uint32_t>(buffer.size());
  *frame_type = frame.type;
  *pts_ms = frame.pts_ms;
  if (frame.from_file && frame.type != zelk_audio_frame) {
    pauseCache_.store(buffer, frame.type, frame.pts_ms, frame.index);
  }
  *result = frame.skipped ? 2 : 0;
  return true;
}

void ArchiveProducer::push_frame(int kind, std::vector<uint8_t>&& bytes, int32_t type,
                                 int64_t pts_ms, uint32_t index, bool from_file) {
  std::deque<queued_frame>& queue = queues_[kind];
  // A kind nobody takes (an audio element that stopped pulling) must not
  // grow without bound: the oldest frames go.
  constexpr size_t kMaxQueued = 512;
  if (queue.size() >= kMaxQueued) queue.pop_front();
  queued_frame frame;
  frame.bytes = std::move(bytes);
  frame.type = type;
  frame.pts_ms = pts_ms;
  frame.index = index;
  frame.from_file = from_file;
  frame.skipped = skipPending_[kind];
  frame.order = nextOrder_++;
  skipPending_[kind] = false;
  queue.push_back(std::move(frame));
}

void ArchiveProducer::clear_queues() {
  for (std::deque<queued_frame>& queue : queues_) queue.clear();
}

// The next frame after passing empty ranges tells each kind so.
void ArchiveProducer::note_skip() {
  skippedRange_ = false;
  skipPending_[video_queue] = hasVideo(source_.media_type());
  skipPending_[audio_queue] = audio_wanted();
}

// Audio is read beside the video once an audio element takes it (or alone
// for audio-only play), forwards at the speeds the audio element plays.
bool ArchiveProducer::audio_wanted() const {
  const int mediaType = source_.media_type();
  const double speed = source_.speed();
  return mediaType != only_video && (consumer_[audio_queue] || mediaType == only_audio) &&
         speed > 0 && speed <= 4 && source_.description().audio.codec != audio::none;
}

// Audio frames up to a time of the open file go into the audio queue, ahead
// of the video frame of that time.
void ArchiveProducer::queue_audio_until(double file_ms) {
  if (!audio_wanted()) return;
  const archive_entry_info* record = current_record();
  const int64_t offset = record != nullptr ? record->offset : 0;
  for (double next = source_.next_audio_time(); next >= 0 && next <= file_ms;
       next = source_.next_audio_time()) {
    std::optional<source_frame> frame = source_.read_next_audio();
    if (!frame) break;
    push_frame(audio_queue, std::move(frame->data), zelk_audio_frame, frame->time + offset,
               frame->index, true);
  }
}

// Reads from the open file (opening the current range's first) into the
// queues: 0 something was queued or a range was passed, 1 no further range,
// negative on failure.
int32_t ArchiveProducer::fill_queues(bool reverse) {
  const double speed = source_.speed();
  const int mediaType = source_.media_type();
  if (!fileOpen_) {
    const int opened = internal_open_file(reverse);
    if (opened != 0) return opened;
    if (skippedRange_) {
      PLOG(2, "Prepare skip empty range for plugins");
      note_skip();
    }
    if (hasVideo(mediaType)) {
      std::vector<uint8_t> codecData = source_.description().video.codec_data;
      const uint32_t length = static_cast<uint32_t>(codecData.size());
      const archive_entry_info* record = current_record();
      const int64_t pts =
          record != nullptr ? record->offset + (reverse ? record->range_duration : 0) : 0;
      push_frame(video_queue, std::move(codecData), zelk_key_frame, pts, 0, false);
      PLOG(3, "send extradata to gstreamer. size = %u", length);
      return 0;
    }
  } else if (skippedRange_) {
    PLOG(2, "Prepare skip empty range for plugins after errors in internal_open_file");
    note_skip();
  }
  try {
    if (!hasVideo(mediaType)) return read_audio_only();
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
    if (reverse && frame && !pauseCache_.is_paused()) pace(speed);
    if (fileOpen_ && (reverse || static_cast<int64_t>(frame->index) <= lastFrameIndex_)) {
      const archive_entry_info* record = current_record();
      const int64_t pts = static_cast<int64_t>(frame->index * msPerFrame_) +
                          (record != nullptr ? record->offset : 0);
      queue_audio_until(static_cast<double>(frame->time));
      push_frame(video_queue, std::move(frame->data), frame->kind, pts, frame->index, true);
      return 0;
    }
    // The sound of the range's last picture.
    queue_audio_until((lastFrameIndex_ + 1) * msPerFrame_ - 1e-6);
    return end_of_file(reverse);
  } catch (const std::exception& e) {
    reset_timing();
    PLOG(1, "%s", e.what());
    return -1;
  }
}

int32_t ArchiveProducer::read_audio_only() {
  keyFrameNeeded_ = false;
  const double next = source_.next_audio_time();
  const bool inRange = msPerFrame_ == 0 || next < (lastFrameIndex_ + 1) * msPerFrame_;
  if (audio_wanted() && next >= 0 && inRange) {
    queue_audio_until(next);
    return 0;
  }
  return end_of_file(false);
}

// The open file has ended: on to the neighbouring range (0), or 1 when
// there is none.
int32_t ArchiveProducer::end_of_file(bool reverse) {
  fileOpen_ = false;
  source_.close();
  if (skip_empty_ranges(reverse) == nullptr) {
    // The time line keeps its first range current when reverse play runs
    // off it: it must not be opened again until a seek or a new span.
    beforeStart_ = reverse;
    reset_timing();
    return 1;
  }
  return 0;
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
