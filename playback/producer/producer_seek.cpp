// ArchiveProducer: seeking on the time line and in the file, pause and
// replay.
#include <chrono>

#include "common/scope_trace.h"
#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

int32_t ArchiveProducer::zelk_do_seek(int64_t offset_ms, bool reverse) {
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::zelk_do_seek", " @ ",
                            "do seek: ", static_cast<uint64_t>(offset_ms),
                            " ms, reverse = ", reverse ? 1 : 0);
  std::lock_guard<std::recursive_mutex> hold(pullLock_);
  // A pipeline's seek reaches each sharing element in turn: the first one
  // may already be pulling from the new place when the same seek comes from
  // the other, which has taken nothing since. Seeking again would hand the
  // first one those frames twice.
  const bool repeated = offset_ms == lastSeekOffset_ && reverse == lastSeekReverse_ &&
                        ((consumer_[video_queue] && !pulledSinceSeek_[video_queue]) ||
                         (consumer_[audio_queue] && !pulledSinceSeek_[audio_queue]));
  if (repeated) {
    PLOG(4, "Seek to %lld: already there", static_cast<long long>(offset_ms));
    return lastSeekResult_;
  }
  lastSeekResult_ = seek(offset_ms, reverse);
  lastSeekOffset_ = offset_ms;
  lastSeekReverse_ = reverse;
  pulledSinceSeek_[video_queue] = pulledSinceSeek_[audio_queue] = false;
  return lastSeekResult_;
}

int32_t ArchiveProducer::seek(int64_t offset_ms, bool reverse) {
  clear_queues();
  if (!timeline_) return -1;
  if (offset_ms * 10000 >= timeline_->span().length()) {
    // Refused before the time line moves: playback stays where it was.
    PLOG(1, "seek on timeline failed");
    return -1;
  }
  beforeStart_ = false;
  try {
    const timeline_item* remembered = timeline_->current_range();
    if (!timeline_->seek_range_by_offset(offset_ms * 10000)) {
      PLOG(1, "seek on timeline failed");
      return -1;
    }
    PLOG(3, "After seek in timeline");
    const timeline_item* item = timeline_->current_range();
    if (item == nullptr) {
      pauseCache_.reset();
      return 1;
    }
    if (item != remembered) {
      fileOpen_ = false;
      source_.close();
      if (item->state == no_records || item->state == failed_record) {
        pauseCache_.reset();
        skippedRange_ = true;
        return skip_empty_ranges(reverse) != nullptr ? 0 : 1;
      }
      const int32_t opened = open_for_seek(reverse);
      if (opened < 0) return opened;
      const archive_entry_info* record = current_record();
      if (record == nullptr) {
        PLOG(1, "ArchiveProducer::do_seek: invalid file (null)");
        return -1;
      }
      PLOG(4, "Seek to %lld. Found file: %s", static_cast<long long>(offset_ms),
           record->file.c_str());
      return internal_do_seek(offset_ms);
    }
    if (!fileOpen_) {
      const int32_t opened = open_for_seek(reverse);
      if (opened < 0) return opened;
    }
    PLOG(4, "Seek to %lld", static_cast<long long>(offset_ms));
    return internal_do_seek(offset_ms);
  } catch (const std::exception& e) {
    // A records description that cannot be read.
    PLOG(1, "%s", e.what());
    return -1;
  }
}

int32_t ArchiveProducer::open_for_seek(bool reverse) {
  const int opened = internal_open_file(reverse);
  if (opened < 0) PLOG(1, "ArchiveProducer::do_seek: open file failed: %d", opened);
  return opened;
}

int32_t ArchiveProducer::internal_do_seek(int64_t offset_ms) {
  const archive_entry_info* record = current_record();
  if (record == nullptr) return -1;
  try {
    PLOG(3, "Pause before seek %s", record->file.c_str());
    source_.pause();
    int64_t local = offset_ms - record->offset;
    if (local < 0) {
      if (logEnabledFor(2)) {
        logStream(2, currentThreadId(), " @ ArchiveProducer::internal_do_seek @ ",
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
    const int64_t position = record->duration != 0 ? fileMs * local / record->duration : 0;
    PLOG(3, "Seek for MediaServer to %.2f sec (for local range: %.2f, for global range: %.2f) in %s",
         local / 1000.0, position / 1000.0, offset_ms / 1000.0, record->file.c_str());
    source_.seek_to_key_frame_ms(static_cast<uint32_t>(position));
    pauseCache_.reset();
    keyFrameNeeded_ = true;
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "ArchiveProducer::internal_do_seek: %s", e.what());
    return -1;
  }
}

void ArchiveProducer::zelk_pause() {
  if (!source_.is_open()) PLOG(2, "MediaServer::pause: file isn't open");
  pauseCache_.pause();
}

void ArchiveProducer::zelk_play(int32_t) { pauseCache_.play(); }

void ArchiveProducer::zelk_set_pre_paused(bool paused) {
  PLOG(4, "Pre paused state %d", paused ? 1 : 0);
  if (paused) {
    pauseCache_.pause();
    std::lock_guard<std::mutex> hold(pacingLock_);
    pacing_.notify_all();
  } else {
    pauseCache_.play();
  }
}

}  // namespace producer
