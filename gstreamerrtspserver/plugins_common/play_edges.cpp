#include "gstreamerrtspserver/plugins_common/play_edges.h"

#include <algorithm>

namespace {

// What the pad gives downstream before the end of the stream: a segment
// when it has none (a flushing seek cleared it and no buffer went out
// since), then a gap at the stream's position. An RTSP media's rate query
// needs a segment on every stream, and its streams hold back a gap as they
// hold back data while the media seeks: without it an end of stream right
// after a seek reaches the sink at once, and the media counts itself
// prerolled while the seek has not yet reached its other stream, which then
// has no segment.
void before_eos(GstBaseSrc* src) {
  GstPad* pad = GST_BASE_SRC_PAD(src);
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  GST_OBJECT_LOCK(src);
  GstEvent* segment = sticky == nullptr ? gst_event_new_segment(&src->segment) : nullptr;
  const GstClockTime position = src->segment.position;
  GST_OBJECT_UNLOCK(src);
  if (sticky != nullptr) gst_event_unref(sticky);
  if (segment != nullptr) gst_pad_push_event(pad, segment);
  if (GST_CLOCK_TIME_IS_VALID(position)) gst_pad_push_event(pad, gst_event_new_gap(position, 0));
}

}  // namespace

// Where play ends in each direction: the segment's start going back, and
// going forward its stop or the span's end, whichever comes first. Under the
// object lock.
GstClockTime play_end(const plugins_common* common, const GstSegment& segment, bool reverse) {
  const GstClockTime spanEnd = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  const GstClockTime last =
      GST_CLOCK_TIME_IS_VALID(segment.stop) ? std::min(segment.stop, spanEnd) : spanEnd;
  return reverse ? std::min(segment.start, last) : last;
}

// Silence instead of sound (in reverse, or fast): one buffer of `size`
// bytes over the rest of play in its direction, from where the stream
// stands to where play ends (playEnd). The segment's position reaches that
// edge, where the next create ends the stream: a forward buffer ends
// there, a reverse one begins there.
GstFlowReturn filler_buffer(plugins_common* common, GstBaseSrc* src, gsize size, GstBuffer** out) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  gst_buffer_memset(buffer, 0, 0, size);
  GST_OBJECT_LOCK(src);
  const bool reverse = common->reverse;
  const GstClockTime first = play_end(common, src->segment, true);
  const GstClockTime last = play_end(common, src->segment, false);
  const GstClockTime position = src->segment.position;
  const GstClockTime from = !GST_CLOCK_TIME_IS_VALID(position) ? (reverse ? last : first)
                                                               : std::clamp(position, first, last);
  const GstClockTime to = reverse ? first : last;
  GST_BUFFER_PTS(buffer) = std::min(from, to);
  GST_BUFFER_DURATION(buffer) = reverse ? from - to : to - from;
  src->segment.position = to;
  GST_OBJECT_UNLOCK(src);
  *out = buffer;
  return GST_FLOW_OK;
}

// The end of the stream: the position at the edge of play in its
// direction (the segment's start going back, its duration forward), then
// what the pad owes downstream before it (before_eos).
GstFlowReturn end_of_stream(plugins_common* common, GstBaseSrc* src) {
  GST_OBJECT_LOCK(src);
  src->segment.position =
      common->reverse ? play_end(common, src->segment, true) : src->segment.duration;
  GST_OBJECT_UNLOCK(src);
  before_eos(src);
  return GST_FLOW_EOS;
}

// Whether a frame pulled going back lies before the segment's start, where
// a reverse play ends (a Range with an end: "npt=3.5-1" plays back to 1 s).
bool before_reverse_end(plugins_common* common, GstBaseSrc* src, const pulled_frame& frame) {
  GST_OBJECT_LOCK(src);
  const bool before =
      static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND < play_end(common, src->segment, true);
  GST_OBJECT_UNLOCK(src);
  return before;
}
