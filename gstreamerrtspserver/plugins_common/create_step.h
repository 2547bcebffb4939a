// The part of the elements' create that depends on the kind the element
// takes: one file per kind, video_step.cpp in vrarchive and audio_step.cpp
// in vrarchive_audio. plugins_common::common_create pulls frames of that
// kind from the producer, ends the stream and follows passed ranges; the
// step decides what comes before a pull and what becomes of a frame, and
// returns its decision: common_create carries it out, and alone takes and
// drops the object lock. The steps are called without it.
#pragma once

#include <gst/base/gstbasesrc.h>

#include <cstdint>
#include <optional>

#include "gstreamerrtspserver/plugins_common/plugins_common.h"

// A stretch of the span [begin, end): one the producer has recordings in.
struct recorded_stretch_t {
  GstClockTime begin = 0;
  GstClockTime end = 0;
};

// A frame pulled, and the segment news that came with it.
struct pulled_frame {
  int64_t pts_ms = 0;
  const char* data = nullptr;
  uint32_t size = 0;
  int32_t type = 0;
  // Ranges without recordings were passed: a new segment starts at the
  // first buffer (skipped_begin .. skipped_end, nanoseconds).
  bool new_segment = false;
  GstClockTime skipped_begin = 0;
  GstClockTime skipped_end = 0;
};

namespace create_step {

// The kind the element pulls (a zelk_frame_kind) and the log's mark of it.
extern const int32_t own_kind;
extern const char* const mark;
// Whether the producer handed out a frame of this element's kind.
bool own_frame(int32_t type);
// The element's state a step decides on, copied under the object lock.
struct element_state {
  bool reverse = false;  // the last seek asked for a negative rate
  // The segment's position (GST_CLOCK_TIME_NONE before the first buffer of
  // a seek), and where play ends going back and forward (play_end).
  GstClockTime position = GST_CLOCK_TIME_NONE;
  GstClockTime first = 0;
  GstClockTime last = 0;
  double rate = 1;     // the segment's rate
  bool owner = false;  // the element owns the producer
};
// What comes before a pull: the pull (in `reverse`), the end of the
// stream, or a silent filler buffer of `filler_size` bytes instead of the
// pull, from `from` to `to` in the direction of play: over one recorded
// stretch, after a new segment that leaves out the range without
// recordings before it when `skipped` (the stretch) is given.
struct before {
  enum what_t { pull, end, filler } what = pull;
  bool reverse = false;
  gsize filler_size = 0;
  GstClockTime from = 0;
  GstClockTime to = 0;
  std::optional<recorded_stretch_t> skipped;
};
before before_pull(const element_state& state, IVRArchiveProducer* producer);
// What becomes of a frame of this kind: a buffer; the parameter sets to
// keep for the key frame that follows; or a gap until the frame's time
// stamp (a recording without sound).
enum class use { buffer, keep_parameter_sets, gap };
use take(const pulled_frame& frame);
// Whether the element's block size follows each buffer's size.
extern const bool sets_blocksize;

}  // namespace create_step

// The segment after passed ranges without recordings: running time goes
// on from where the stream stood, without the gap; stream time is the time
// stamp itself, so that it never passes the span's duration.
void skip_segment(GstBaseSrc* src, GstClockTime position, GstClockTime skippedBegin,
                  GstClockTime skippedEnd, GstSegment* segment);
