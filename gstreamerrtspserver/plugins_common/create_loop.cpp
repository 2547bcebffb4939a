// create_loop: the elements' create. It pulls frames of the element's kind
// from the producer, one buffer per call (the kind's step decides what comes
// before a pull and what becomes of a frame: create_step.h), follows ranges
// passed over with a new segment, and ends the stream where play ends
// (play_edges.h). It holds the object lock only while it copies a frame or
// reads the element's state, never while it calls the producer: a pull may
// wait for its pace, and queries and state changes go on meanwhile.
#include <cstring>

#include "gstreamerrtspserver/plugins_common/access_unit.h"
#include "gstreamerrtspserver/plugins_common/create_step.h"
#include "gstreamerrtspserver/plugins_common/play_edges.h"
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

namespace {

constexpr gint kVideoFrame = zelk_video_frame;
constexpr gint kKeyFrame = zelk_key_frame;
constexpr gint kAudioFrame = zelk_audio_frame;

// A recording without sound: a gap from where the stream stands (or the
// start of the segment after passed ranges) until the frame's time stamp,
// after the segment it belongs to. Downstream waits it out like sound.
// False when the pad is flushing.
bool gap_until(GstBaseSrc* src, const pulled_frame& frame) {
  const GstClockTime until = static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND;
  GstSegment fresh;
  if (frame.new_segment) {
    skip_segment(src, frame.skipped_begin, frame.skipped_begin, frame.skipped_end, &fresh);
  }
  GstPad* pad = GST_BASE_SRC_PAD(src);
  GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  const bool segmentSent = sticky != nullptr;
  if (sticky != nullptr) gst_event_unref(sticky);
  if (frame.new_segment) gst_base_src_new_segment(src, &fresh);
  GST_OBJECT_LOCK(src);
  const GstClockTime from = frame.new_segment ? fresh.start : src->segment.position;
  GstEvent* segment =
      frame.new_segment || !segmentSent ? gst_event_new_segment(&src->segment) : nullptr;
  if (GST_CLOCK_TIME_IS_VALID(from) && until > from) src->segment.position = until;
  GST_OBJECT_UNLOCK(src);
  if (segment != nullptr) gst_pad_push_event(pad, segment);
  if (GST_CLOCK_TIME_IS_VALID(from) && until > from) {
    GST_LOG("%s: no sound until %" GST_TIME_FORMAT, create_step::mark, GST_TIME_ARGS(until));
    gst_pad_push_event(pad, gst_event_new_gap(from, until - from));
  }
  return !GST_PAD_IS_FLUSHING(pad);
}

// Whether a frame stamped `pts` went out already: it does not go past the
// last frame pushed since the last seek in the direction of play (the
// producer hands out the frames around a pause again when play resumes).
// Under the object lock.
bool sent_already(const plugins_common* common, GstClockTime pts) {
  const GstClockTime last = common->last_sent;
  if (!GST_CLOCK_TIME_IS_VALID(last)) return false;
  return common->reverse ? pts >= last : pts <= last;
}

}  // namespace

void skip_segment(GstBaseSrc* src, GstClockTime position, GstClockTime skippedBegin,
                  GstClockTime skippedEnd, GstSegment* segment) {
  GST_OBJECT_LOCK(src);
  gst_segment_copy_into(&src->segment, segment);
  const guint64 running =
      gst_segment_to_running_time(&src->segment, GST_FORMAT_TIME, src->segment.position);
  if (GST_CLOCK_TIME_IS_VALID(running)) segment->base = running;
  segment->position = position;
  if (segment->rate >= 0) {
    segment->start = skippedBegin;
  } else {
    segment->stop = skippedEnd;
  }
  segment->time = segment->start;
  gchar* text = g_strdup_printf("%" GST_SEGMENT_FORMAT, segment);
  GST_INFO("New segment after skip empty range: %s\n", text);
  g_free(text);
  GST_OBJECT_UNLOCK(src);
}

GstFlowReturn plugins_common::common_create(plugins_common* common, GstBaseSrc* src,
                                            GstBuffer** out) {
  GST_LOG("plugins_common::common_create CALL");
  pulled_frame frame;  // its segment news hold until a buffer or a gap tells them
  for (;;) {
    GST_OBJECT_LOCK(src);
    IVRArchiveProducer* producer = common->producer;
    create_step::element_state state;
    state.reverse = common->reverse;
    state.position = src->segment.position;
    state.first = play_end(common, src->segment, true);
    state.last = play_end(common, src->segment, false);
    state.rate = src->segment.rate;
    state.owner = common->owner;
    const bool atEnd = common->at_end;
    GST_OBJECT_UNLOCK(src);
    if (producer == nullptr) return GST_FLOW_ERROR;
    // The step may ask the producer (its speed): never under the object
    // lock, which queries need meanwhile.
    const create_step::before next = create_step::before_pull(state, producer);
    if (next.what == create_step::before::end) return end_of_stream(common, src);
    if (next.what == create_step::before::filler) {
      return filler_buffer(src, next.filler_size, next.from, next.to, next.skipped, out);
    }
    // The kind this element takes: a producer shared with the other element
    // keeps the other kind's frames for it.
    int32_t type = create_step::own_kind;
    bool key = false;
    // The pull may wait (reverse pacing, opening a file): queries and state
    // changes go on meanwhile. Seeks and pulls are kept apart by the stream
    // lock.
    const int32_t r = atEnd ? 1
                            : producer->zelk_get_current_frame_ex(&frame.pts_ms, &frame.data,
                                                                  &frame.size, &type, &key,
                                                                  next.reverse);
    frame.type = type;
    if (r == 1) {
      GST_WARNING("EOS from vr_archive_producer");
      return end_of_stream(common, src);
    }
    if (r == 2) {
      int64_t begin = 0;
      int64_t end = 0;
      producer->zelk_get_skipped_range(&begin, &end);
      frame.skipped_begin = static_cast<GstClockTime>(begin) * GST_MSECOND;
      frame.skipped_end = static_cast<GstClockTime>(end) * GST_MSECOND;
      frame.new_segment = true;
    } else if (r != 0) {
      GST_ERROR("Error during getting current frame: %d", r);
      return GST_FLOW_ERROR;
    }
    if (!create_step::own_frame(frame.type)) continue;
    GST_OBJECT_LOCK(src);
    const bool playEnd = past_play_end(common, src->segment, next.reverse, frame);
    GST_OBJECT_UNLOCK(src);
    if (playEnd) {
      GST_INFO_OBJECT(src, "The end of play reached");
      return end_of_stream(common, src);
    }
    const create_step::use use = create_step::take(frame);
    if (use == create_step::use::keep_parameter_sets) {
      // Sent with the key frame that follows them.
      GST_OBJECT_LOCK(src);
      if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
      common->parameter_sets = g_byte_array_sized_new(frame.size);
      g_byte_array_append(common->parameter_sets, reinterpret_cast<const guint8*>(frame.data),
                          frame.size);
      GST_OBJECT_UNLOCK(src);
      continue;
    }
    if (use == create_step::use::gap) {
      if (!gap_until(src, frame)) return GST_FLOW_FLUSHING;
      frame.new_segment = false;
      continue;
    }
    const char* data = frame.data;
    const uint32_t size = frame.size;
    if (data == nullptr || size == 0) {
      if (type == kKeyFrame) {
        // A recording without codec data: nothing to send, go on.
        GST_LOG("%s: no codec data, going on", create_step::mark);
        continue;
      }
      GST_LOG("%s: Data from vr_archive_producer invalid, data size %u", create_step::mark, size);
      g_print(type == kVideoFrame ? "Empty video frame in create!\n"
              : type == kAudioFrame ? "Empty audio frame in create!\n"
                                    : "Unknown empty frame in create: type = %d!\n",
              type);
      return GST_FLOW_ERROR;
    }
    GST_OBJECT_LOCK(src);
    const GstClockTime ptsTime = static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND;
    if (sent_already(common, ptsTime)) {
      GST_OBJECT_UNLOCK(src);
      GST_LOG("%s: frame at %" GST_TIME_FORMAT " sent already, passed over", create_step::mark,
              GST_TIME_ARGS(ptsTime));
      continue;
    }
    common->last_sent = ptsTime;
    if (!GST_CLOCK_TIME_IS_VALID(src->segment.duration)) {
      src->segment.duration = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
    }
    // A key-unit seek's segment starts at the key frame play starts with:
    // the one before the target, or the one after it where only key frames
    // play (the stream's position, and the PLAY's answer, then name the
    // first picture sent, not the target).
    const bool keyUnitStart =
        common->key_unit_seek && src->segment.rate > 0 && ptsTime != src->segment.start;
    common->key_unit_seek = FALSE;
    // A reverse play's first picture may stand at its segment's stop (the
    // key frame at an asked start, "npt=5-"), the first time outside the
    // segment: downstream would clip it, and play would start a GOP later.
    // (One before the stop keeps it: the sound's silence starts there too,
    // and both streams end together.)
    const bool reverseStart = src->segment.rate < 0 &&
                              GST_CLOCK_TIME_IS_VALID(src->segment.stop) &&
                              ptsTime >= src->segment.stop;
    // The frame's bytes belong to the producer: copy them before another
    // pull (on this or a sharing element) may replace them.
    GstBuffer* buffer =
        create_buffer(src, data, size, type, frame.pts_ms, common->parameter_sets);
    if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
    common->parameter_sets = nullptr;
    GST_OBJECT_UNLOCK(src);
    if (create_step::sets_blocksize) gst_base_src_set_blocksize(src, size);
    if ((keyUnitStart || reverseStart) && !frame.new_segment) {
      GST_OBJECT_LOCK(src);
      GstSegment segment;
      gst_segment_copy_into(&src->segment, &segment);
      if (keyUnitStart) {
        segment.start = segment.time = segment.position = ptsTime;
      } else {
        // Ends a nanosecond after it: it plays first, at the running time
        // the segment's stop had.
        segment.stop = segment.position = ptsTime + 1;
      }
      GST_OBJECT_UNLOCK(src);
      gst_base_src_new_segment(src, &segment);
    }
    if (frame.new_segment) {
      GstSegment segment;
      skip_segment(src, ptsTime, frame.skipped_begin, frame.skipped_end, &segment);
      gst_base_src_new_segment(src, &segment);
    }
    if (buffer == nullptr) return GST_FLOW_ERROR;
    if (frame.new_segment) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    *out = buffer;
    return GST_FLOW_OK;
  }
}

GstBuffer* create_buffer(GstBaseSrc* src, const char* data, guint size, gint type, gint64 pts_ms,
                         const GByteArray* prefix) {
  (void)src;
  const guint before = prefix != nullptr ? prefix->len : 0;
  size += before;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (buffer == nullptr) {
    GST_ERROR("Failed to allocate %u bytes", size);
    return nullptr;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    GST_ERROR("Map buffer with %u bytes failed", size);
    gst_buffer_unref(buffer);
    return nullptr;
  }
  if (map.size < size) {
    GST_ERROR("Error during copying memory code: %i", 34);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return nullptr;
  }
  if (before != 0) std::memcpy(map.data, prefix->data, before);
  std::memcpy(map.data + before, data, size - before);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts_ms) * GST_MSECOND;
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  if (type == kVideoFrame) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (!is_reference_unit(reinterpret_cast<const char*>(map.data), size)) {
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DROPPABLE);
    }
  }
  GST_INFO("Frame %d size = %u, PTS = %llu", type, size,
           static_cast<unsigned long long>(GST_BUFFER_PTS(buffer)));
  GST_LOG("Get buffer of size %u", size);
  gst_buffer_unmap(buffer, &map);
  return buffer;
}
