// The part of the elements' create that depends on the kind the element
// takes: one file per kind, video_step.cpp in vrarchive and audio_step.cpp
// in vrarchive_audio. plugins_common::common_create pulls frames of that
// kind from the producer, ends the stream and follows passed ranges; the
// step decides what comes before a pull and what becomes of a frame.
#pragma once

#include <gst/base/gstbasesrc.h>

#include <cstdint>

#include "gstreamerrtspserver/plugins_common/plugins_common.h"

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
// Before each pull, with the object lock held: true when create ends here,
// with *result (and in *out a buffer of the step's own), the lock released;
// else false with the direction to pull in.
bool before_pull(plugins_common* common, GstBaseSrc* src, IVRArchiveProducer* producer,
                 bool* reverse, GstFlowReturn* result, GstBuffer** out);
// What becomes of a frame of this kind, with the object lock held (and held
// again on return).
enum class use { buffer, pull_again, flushing };
use take(plugins_common* common, GstBaseSrc* src, pulled_frame& frame);
// After the frame's buffer is made, without the object lock.
void after_buffer(GstBaseSrc* src, uint32_t size);

}  // namespace create_step

// The segment after passed ranges without recordings: running time goes
// on from where the stream stood, without the gap; stream time is the time
// stamp itself, so that it never passes the span's duration.
void skip_segment(GstBaseSrc* src, GstClockTime position, GstClockTime skippedBegin,
                  GstClockTime skippedEnd, GstSegment* segment);
