#include "gstreamerrtspserver/plugins_common/play_edges.h"

#include <algorithm>
#include <vector>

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

// The time line's ranges with a record, as offsets on the span, in time
// order; none when it tells none.
std::vector<recorded_stretch_t> recorded_stretches(IVRArchiveProducer* producer) {
  std::vector<recorded_stretch_t> stretches;
  uint32_t count = 0;
  if (!producer->zelk_get_source_files(nullptr, &count) || count == 0) return stretches;
  std::vector<zelk_source_file> items(count, zelk_source_file{nullptr, 0, 0});
  if (!producer->zelk_get_source_files(items.data(), &count)) return stretches;
  items.resize(count);
  for (const zelk_source_file& item : items) {
    int64_t begin = 0;
    int64_t end = 0;
    if (item.file == nullptr || !producer->zelk_time_to_offset(item.begin, &begin) ||
        !producer->zelk_time_to_offset(item.end, &end) || end <= begin) {
      continue;
    }
    stretches.push_back({static_cast<GstClockTime>(std::max<int64_t>(begin, 0)) * GST_MSECOND,
                         static_cast<GstClockTime>(end) * GST_MSECOND});
  }
  return stretches;
}

}  // namespace

GstClockTime play_end(const plugins_common* common, const GstSegment& segment, bool reverse) {
  const GstClockTime spanEnd = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  const GstClockTime last =
      GST_CLOCK_TIME_IS_VALID(segment.stop) ? std::min(segment.stop, spanEnd) : spanEnd;
  return reverse ? std::min(segment.start, last) : last;
}

// A reverse Range with an end ("npt=3.5-1") plays back to 1 s; a forward
// one ("npt=51-62") up to its end, without the picture there, which
// GStreamer's clipping lets through where a segment after a gap starts at
// its stop.
bool past_play_end(const plugins_common* common, const GstSegment& segment, bool reverse,
                   const pulled_frame& frame) {
  const GstClockTime at = static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND;
  const GstClockTime end = play_end(common, segment, reverse);
  return reverse ? at < end : at >= end;
}

std::optional<recorded_stretch_t> recorded_stretch(IVRArchiveProducer* producer, bool reverse,
                                                   GstClockTime from, GstClockTime first,
                                                   GstClockTime last) {
  std::vector<recorded_stretch_t> stretches = recorded_stretches(producer);
  if (stretches.empty()) stretches.push_back({first, last});
  std::optional<recorded_stretch_t> found;
  for (const recorded_stretch_t& whole : stretches) {
    const recorded_stretch_t s{std::max(whole.begin, first), std::min(whole.end, last)};
    if (s.begin >= s.end) continue;
    if (!reverse && s.end > from && (!found || s.begin < found->begin)) found = s;
    if (reverse && s.begin < from && (!found || s.end > found->end)) found = s;
  }
  return found;
}

// Silence instead of sound (in reverse, or fast): one buffer of `size`
// bytes over a recorded stretch. A forward buffer ends at `to`, a reverse
// one begins there; the segment's position reaches it either way.
GstFlowReturn filler_buffer(GstBaseSrc* src, gsize size, GstClockTime from, GstClockTime to,
                            const std::optional<recorded_stretch_t>& skipped, GstBuffer** out) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  gst_buffer_memset(buffer, 0, 0, size);
  if (skipped) {
    // Running time goes on from where the stream stood, without the range
    // passed over (as the pictures' segment after it).
    GstSegment segment;
    skip_segment(src, from, skipped->begin, skipped->end, &segment);
    gst_base_src_new_segment(src, &segment);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  }
  GST_BUFFER_PTS(buffer) = std::min(from, to);
  GST_BUFFER_DURATION(buffer) = from > to ? from - to : to - from;
  GST_OBJECT_LOCK(src);
  src->segment.position = to;
  GST_OBJECT_UNLOCK(src);
  *out = buffer;
  return GST_FLOW_OK;
}

GstFlowReturn end_of_stream(plugins_common* common, GstBaseSrc* src) {
  GST_OBJECT_LOCK(src);
  src->segment.position = play_end(common, src->segment, common->reverse);
  GST_OBJECT_UNLOCK(src);
  before_eos(src);
  return GST_FLOW_EOS;
}
