// ArchiveProducer: seeking a cursor on the time line and in its file,
// pause and replay.
#include <chrono>

#include "common/scope_trace.h"
#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

int32_t ArchiveProducer::zelk_do_seek(int64_t offset_ms, bool reverse) {
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::zelk_do_seek", " @ ",
                            "do seek: ", static_cast<uint64_t>(offset_ms),
                            " ms, reverse = ", reverse ? 1 : 0);
  const int type = mediaType_;
  int32_t result = 0;
  for (cursor& c : cursors_) {
    if ((c.kind == video_kind && type == only_audio) ||
        (c.kind == audio_kind && type == only_video)) {
      continue;
    }
    std::lock_guard<std::mutex> hold(c.lock);
    const int32_t moved = seek(c, offset_ms, reverse);
    if (c.kind == video_kind || type == only_audio) result = moved;
  }
  return result;
}

int32_t ArchiveProducer::zelk_do_seek_ex(int64_t offset_ms, bool reverse, int32_t frame_type) {
  cursor& c = cursors_[kind_of(frame_type)];
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::zelk_do_seek", " @ ",
                            "do seek: ", static_cast<uint64_t>(offset_ms),
                            " ms, reverse = ", reverse ? 1 : 0,
                            c.kind == video_kind ? " (video)" : " (audio)");
  std::lock_guard<std::mutex> hold(c.lock);
  return seek(c, offset_ms, reverse);
}

// Under the cursor's lock.
int32_t ArchiveProducer::seek(cursor& c, int64_t offset_ms, bool reverse) {
  bool openFile = false;
  {
    std::lock_guard<std::mutex> line(lineLock_);
    if (!timeline_) return -1;
    if (offset_ms * 10000 >= timeline_->span().length()) {
      // Refused before the time line moves: playback stays where it was.
      PLOG(1, "seek on timeline failed");
      return -1;
    }
    c.before_start = false;
    try {
      timeline_->use_cursor(c.kind);
      const timeline_item* remembered = timeline_->current_range();
      if (!timeline_->seek_range_by_offset(offset_ms * 10000)) {
        PLOG(1, "seek on timeline failed");
        return -1;
      }
      PLOG(3, "After seek in timeline");
      const timeline_item* item = timeline_->current_range();
      if (item == nullptr) {
        if (c.kind == video_kind) pauseCache_.reset();
        return 1;
      }
      if (item != remembered && c.file_open) c.close();
      if (!c.file_open) {
        if (item->state == no_records || item->state == failed_record) {
          if (c.kind == video_kind) pauseCache_.reset();
          c.skipped = true;
          return skip_empty_ranges(c, reverse) != nullptr ? 0 : 1;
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
      opened = open_current(c, reverse);
    } catch (const std::exception& e) {
      PLOG(1, "%s", e.what());
      return -1;
    }
    if (opened < 0) {
      PLOG(1, "ArchiveProducer::do_seek: open file failed: %d", opened);
      return opened;
    }
    if (!c.has_record) {
      PLOG(1, "ArchiveProducer::do_seek: invalid file (null)");
      return -1;
    }
    PLOG(4, "Seek to %lld. Found file: %s", static_cast<long long>(offset_ms),
         c.record.file.c_str());
  } else {
    PLOG(4, "Seek to %lld", static_cast<long long>(offset_ms));
  }
  return internal_do_seek(c, offset_ms);
}

int32_t ArchiveProducer::internal_do_seek(cursor& c, int64_t offset_ms) {
  if (!c.has_record) return -1;
  try {
    PLOG(3, "Pause before seek %s", c.record.file.c_str());
    c.source.pause();
    int64_t local = offset_ms - c.record.offset;
    if (local < 0) {
      if (logEnabledFor(2)) {
        logStream(2, currentThreadId(), " @ ArchiveProducer::internal_do_seek @ ",
                  "Negative offset for seek (",
                  std::chrono::nanoseconds(std::chrono::milliseconds(local)), "). Reset to 0");
      }
      local = 0;
    }
    const int64_t fileMs = c.source.description().video.duration.total_milliseconds();
    if (fileMs == 0) {
      PLOG(1, "Record duration is null for seek (no file?)");
      return -1;
    }
    const int64_t position = c.record.duration != 0 ? fileMs * local / c.record.duration : 0;
    PLOG(3,
         "Seek for MediaServer to %.2f sec (for local range: %.2f, for global range: %.2f) in %s",
         local / 1000.0, position / 1000.0, offset_ms / 1000.0, c.record.file.c_str());
    // Sound starts with the frame playing at the picture's key frame.
    c.source.seek_to_key_frame_ms(static_cast<uint32_t>(position));
    c.range_done = false;
    if (c.kind == video_kind) {
      pauseCache_.reset();
      c.key_frame_needed = true;
    }
    return 0;
  } catch (const std::exception& e) {
    PLOG(1, "ArchiveProducer::internal_do_seek: %s", e.what());
    return -1;
  }
}

void ArchiveProducer::zelk_pause() {
  if (!cursors_[video_kind].file_open) PLOG(2, "MediaServer::pause: file isn't open");
  pauseCache_.pause();
  std::lock_guard<std::mutex> hold(pacingLock_);
  pacing_.notify_all();
}

void ArchiveProducer::zelk_play(int32_t) { pauseCache_.play(); }

void ArchiveProducer::zelk_set_pre_paused(bool paused) {
  PLOG(4, "Pre paused state %d", paused ? 1 : 0);
  if (paused) {
    zelk_pause();
  } else {
    pauseCache_.play();
  }
}

}  // namespace producer
