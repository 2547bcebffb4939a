// ArchiveProducer: seeking the cursors, pause (which ends the pictures'
// paced wait) and replay.
#include <chrono>

#include "common/scope_trace.h"
#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

// Seeks every cursor the media type does not exclude: only_audio skips video cursors and
// only_video skips audio ones. The result is the last video cursor's move, or under only_audio the
// last audio cursor's.
int32_t ArchiveProducer::zelk_do_seek(int64_t offset_ms, bool reverse) {
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::zelk_do_seek", " @ ",
                            "do seek: ", static_cast<uint64_t>(offset_ms),
                            " ms, reverse = ", reverse ? 1 : 0);
  const int type = mediaType_;
  int32_t result = 0;
  for (kind_cursor& c : cursors_) {
    if ((c.kind() == video_kind && type == only_audio) ||
        (c.kind() == audio_kind && type == only_video)) {
      continue;
    }
    const int32_t moved = c.seek(offset_ms, reverse);
    if (c.kind() == video_kind || type == only_audio) result = moved;
  }
  return result;
}

int32_t ArchiveProducer::zelk_do_seek_ex(int64_t offset_ms, bool reverse, int32_t frame_type) {
  // One cursor is picked by frame_type and seeked whatever mediaType_ says.
  kind_cursor& c = cursors_[kind_of(frame_type)];
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::zelk_do_seek", " @ ",
                            "do seek: ", static_cast<uint64_t>(offset_ms),
                            " ms, reverse = ", reverse ? 1 : 0,
                            c.kind() == video_kind ? " (video)" : " (audio)");
  return c.seek(offset_ms, reverse);
}

void ArchiveProducer::zelk_pause() {
  if (!cursors_[video_kind].is_open()) PLOG(2, "MediaServer::pause: file isn't open");
  // The pause state is set before the notify, and the notify is made under pacingLock_. So a
  // waiter in wait_paced either sees the pause in its predicate or is woken, and none sleeps out
  // its full time.
  pauseCache_.pause();
  std::lock_guard<std::mutex> hold(pacingLock_);
  pacing_.notify_all();
}

void ArchiveProducer::wait_paced(int64_t nanoseconds) {
  std::unique_lock<std::mutex> hold(pacingLock_);
  // A pause ends the wait, also one asked for just before the wait began.
  pacing_.wait_for(hold, std::chrono::nanoseconds(nanoseconds),
                   [this] { return pauseCache_.is_paused(); });
}

// The argument is ignored.
void ArchiveProducer::zelk_play(int32_t) { pauseCache_.play(); }

// A pre-pause goes through zelk_pause, so a paced wait ends too; unpausing only resumes.
void ArchiveProducer::zelk_set_pre_paused(bool paused) {
  PLOG(4, "Pre paused state %d", paused ? 1 : 0);
  if (paused) {
    zelk_pause();
  } else {
    pauseCache_.play();
  }
}

}  // namespace producer
