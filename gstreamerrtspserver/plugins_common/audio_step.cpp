// vrarchive_audio's step of create: sound goes forwards only. A recording
// without sound becomes a gap until its end; in reverse, or faster than 4x,
// the element gives silent filler buffers instead of sound.
#include <cstdlib>

#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace create_step {

const int32_t own_kind = zelk_audio_frame;
const char* const mark = "A";

namespace {

// A recording without sound: a gap from where the stream stands (or the
// start of the segment after passed ranges, `fresh`) until `until`, after
// the segment it belongs to. Downstream waits it out like sound. False
// when the pad is flushing.
bool push_silence(GstBaseSrc* src, GstClockTime until, const GstSegment* fresh) {
  GstPad* pad = GST_BASE_SRC_PAD(src);
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  const bool segmentSent = sticky != nullptr;
  if (sticky != nullptr) gst_event_unref(sticky);
  if (fresh != nullptr) gst_base_src_new_segment(src, fresh);
  GST_OBJECT_LOCK(src);
  const GstClockTime from = fresh != nullptr ? fresh->start : src->segment.position;
  GstEvent* segment =
      fresh != nullptr || !segmentSent ? gst_event_new_segment(&src->segment) : nullptr;
  if (GST_CLOCK_TIME_IS_VALID(from) && until > from) src->segment.position = until;
  GST_OBJECT_UNLOCK(src);
  if (segment != nullptr) gst_pad_push_event(pad, segment);
  if (GST_CLOCK_TIME_IS_VALID(from) && until > from) {
    GST_LOG("%s: no sound until %" GST_TIME_FORMAT, mark, GST_TIME_ARGS(until));
    gst_pad_push_event(pad, gst_event_new_gap(from, until - from));
  }
  return !GST_PAD_IS_FLUSHING(pad);
}

GstFlowReturn filler_buffer(plugins_common* common, GstBaseSrc* src, double speed,
                            GstBuffer** out) {
  const gsize size = speed == 0 ? 320 : 320 * static_cast<gsize>(std::abs(static_cast<int64_t>(speed)));
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (buffer == nullptr) {
    GST_OBJECT_UNLOCK(src);
    return GST_FLOW_ERROR;
  }
  gst_buffer_memset(buffer, 0, 0, size);
  const GstClockTime duration = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  GST_BUFFER_PTS(buffer) = common->reverse ? 0 : duration;
  if (common->reverse) {
    GST_BUFFER_DURATION(buffer) = duration;
    src->segment.stop = src->segment.duration;
    src->segment.position = 0;
    src->segment.start = 0;
  }
  GST_OBJECT_UNLOCK(src);
  *out = buffer;
  return GST_FLOW_OK;
}

}  // namespace

bool own_frame(int32_t type) { return type == zelk_audio_frame; }

bool before_pull(plugins_common* common, GstBaseSrc* src, IVRArchiveProducer* producer,
                 bool* reverse, GstFlowReturn* result, GstBuffer** out) {
  const double speed = producer->zelk_get_speed();
  if (common->reverse && src->segment.position == 0) {
    if (common->owner) producer->zelk_pause();
    GST_OBJECT_UNLOCK(src);
    *result = GST_FLOW_EOS;
    return true;
  }
  if (common->reverse || speed > 4.0) {
    *result = filler_buffer(common, src, speed, out);
    return true;
  }
  *reverse = false;
  return false;
}

use take(plugins_common*, GstBaseSrc* src, pulled_frame& frame) {
  if (frame.data != nullptr && frame.size != 0) return use::buffer;
  // No sound until the frame's time stamp.
  GST_OBJECT_UNLOCK(src);
  const GstClockTime until = static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND;
  GstSegment fresh;
  if (frame.new_segment) {
    skip_segment(src, frame.skipped_begin, frame.skipped_begin, frame.skipped_end, &fresh);
  }
  const bool flowing = push_silence(src, until, frame.new_segment ? &fresh : nullptr);
  frame.new_segment = false;
  GST_OBJECT_LOCK(src);
  return flowing ? use::pull_again : use::flushing;
}

void after_buffer(GstBaseSrc* src, uint32_t size) { gst_base_src_set_blocksize(src, size); }

}  // namespace create_step
