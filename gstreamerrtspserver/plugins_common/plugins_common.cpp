#include "gstreamerrtspserver/plugins_common/plugins_common.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "gstreamerrtspserver/plugins_common/access_unit.h"
#include "gstreamerrtspserver/plugins_common/archive_cache.h"
#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace {

constexpr guint kDefaultPort = 8881;
constexpr int64_t kCacheIdleMs = 300000;
constexpr gint kVideoFrame = zelk_video_frame;
constexpr gint kKeyFrame = zelk_key_frame;
constexpr gint kAudioFrame = zelk_audio_frame;

int64_t ptimeSeconds(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (time - epoch).total_seconds();
}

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

// Where play ends in each direction: the segment's start going back, and
// going forward its stop or the span's end, whichever comes first. Under the
// object lock.
GstClockTime playEnd(const plugins_common* common, const GstSegment& segment, bool reverse) {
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
  const GstClockTime first = playEnd(common, src->segment, true);
  const GstClockTime last = playEnd(common, src->segment, false);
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
      common->reverse ? playEnd(common, src->segment, true) : src->segment.duration;
  GST_OBJECT_UNLOCK(src);
  before_eos(src);
  return GST_FLOW_EOS;
}

// Whether a frame pulled going back lies before the segment's start, where
// a reverse play ends (a Range with an end: "npt=3.5-1" plays back to 1 s).
bool beforeReverseEnd(plugins_common* common, GstBaseSrc* src, const pulled_frame& frame) {
  GST_OBJECT_LOCK(src);
  const bool before =
      static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND < playEnd(common, src->segment, true);
  GST_OBJECT_UNLOCK(src);
  return before;
}

// A seek whose rate the producer would not play (zelk_speed_playable) is
// refused before anything acts on it: the client gets its error at once and
// the stream goes on as it was.
bool rateRefused(GstBaseSrc* src, gdouble rate) {
  if (zelk_speed_playable(rate)) return false;
  GST_WARNING_OBJECT(src, "Seek refused: the producer plays rates of %g to %g either way, not %g",
                     zelk_slowest_speed, zelk_fastest_speed, rate);
  return true;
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

void plugins_common::init(plugins_common* common) {
  common->port = kDefaultPort;
  common->ip = nullptr;
  common->seekable = TRUE;
  common->producer = nullptr;
  common->duration = 0;
  common->json = nullptr;
  common->time_start = 0;
  common->time_end = 0;
  common->reverse = FALSE;
  common->at_end = FALSE;
  common->key_unit_asked = FALSE;
  common->key_unit_seek = FALSE;
  common->parameter_sets = nullptr;
  common->shared = FALSE;
  common->owner = FALSE;
}

void plugins_common_init_element(plugins_common* common, GstBaseSrc* base) {
  plugins_common::init(common);
  gst_base_src_set_format(base, GST_FORMAT_TIME);
  gst_base_src_set_automatic_eos(base, FALSE);
  gst_base_src_set_dynamic_size(base, TRUE);
  gst_base_src_set_blocksize(base, static_cast<guint>(-1));
}

void plugins_common_finalize(plugins_common* common) {
  if (common->producer != nullptr) common->producer->zelk_release();  // kept from a failed start
  common->producer = nullptr;
  if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
  common->parameter_sets = nullptr;
  g_free(common->ip);
  g_free(common->json);
  common->ip = nullptr;
  common->json = nullptr;
}

void install_common_properties(GObjectClass* klass) {
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      klass, PROP_PORT,
      g_param_spec_uint("port", "Port of remote device",
                        "Port of the remote device for vr_archive_producer", 0, 65535, kDefaultPort,
                        flags));
  g_object_class_install_property(
      klass, PROP_IP_ADDRESS,
      g_param_spec_string("ip-address", "IP address of the remote device",
                          "IP address of the remote device for vr_archive_producer", nullptr,
                          flags));
  g_object_class_install_property(
      klass, PROP_JSON,
      g_param_spec_string("json", "JSON string",
                          "JSON string describing structures of zelk_single_archive_entry_info",
                          nullptr, flags));
  g_object_class_install_property(
      klass, PROP_TIME_START,
      g_param_spec_uint64("time-start", "Start time of playback", "Start time of playback", 0,
                          G_MAXUINT64, 0, flags));
  g_object_class_install_property(
      klass, PROP_TIME_END,
      g_param_spec_uint64("time-end", "End time of playback", "End time of playback", 0,
                          G_MAXUINT64, 0, flags));
  g_object_class_install_property(
      klass, PROP_POINTER_PRODUCER,
      g_param_spec_pointer("pointer-producer", "Pointer to archive producer",
                           "Pointer to archive producer", flags));
}

bool plugins_common_set_property(plugins_common* common, guint id, const GValue* value) {
  switch (id) {
    case PROP_PORT: common->port = g_value_get_uint(value); return true;
    case PROP_IP_ADDRESS:
      g_free(common->ip);
      common->ip = g_value_dup_string(value);
      return true;
    case PROP_JSON:
      g_free(common->json);
      common->json = g_value_dup_string(value);
      return true;
    case PROP_TIME_START: common->time_start = g_value_get_uint64(value); return true;
    case PROP_TIME_END: common->time_end = g_value_get_uint64(value); return true;
    case PROP_POINTER_PRODUCER:
      common->producer = static_cast<IVRArchiveProducer*>(g_value_get_pointer(value));
      return true;
    default: return false;
  }
}

bool plugins_common_get_property(const plugins_common* common, guint id, GValue* value) {
  switch (id) {
    case PROP_PORT: g_value_set_uint(value, common->port); return true;
    case PROP_IP_ADDRESS: g_value_set_string(value, common->ip); return true;
    case PROP_JSON: g_value_set_string(value, common->json); return true;
    case PROP_TIME_START: g_value_set_uint64(value, common->time_start); return true;
    case PROP_TIME_END: g_value_set_uint64(value, common->time_end); return true;
    case PROP_POINTER_PRODUCER: g_value_set_pointer(value, common->producer); return true;
    default: return false;
  }
}

gboolean plugins_common::start(plugins_common* common) {
  GST_LOG("plugins_common::start CALL");
  common->shared = common->producer != nullptr;
  common->owner = !common->shared || create_step::own_kind != kAudioFrame;
  if (common->producer == nullptr) {
    common->producer = create_archive_producer();
    if (common->producer == nullptr) {
      GST_ERROR("Error during create_archive_producer()");
      return FALSE;
    }
  }
  // A producer handed in through "pointer-producer" (or kept from a start
  // that failed) is used as it is: the element owns the one reference it
  // was given, which stop or finalize gives back.
  if (common->ip == nullptr) {
    GST_ERROR("IP Address is NULL");
    return FALSE;
  }
  IVRArchiveProducer* producer = common->producer;
  try {
    producer->zelk_set_media_server(common->ip, static_cast<uint16_t>(common->port & 0xFFFF));
    if (common->json == nullptr) throw std::runtime_error("Archive JSON is NULL");
    std::string text = common->json;
    zelk_single_archive_entry_info info;
    std::string reason;
    if (!load_description(info, text, &reason)) {
      GST_ERROR("Archive description %.200s cannot be read: %s", common->json, reason.c_str());
      return FALSE;
    }
    if (!producer->zelk_get_json_provider()) {
      producer->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
    }
    ::tzset();
    if (common->time_start == 0 && !info.from.is_not_a_date_time()) {
      common->time_start = static_cast<guint64>(ptimeSeconds(info.from) + ::timezone);
    }
    if (common->time_end == 0 && !info.to.is_not_a_date_time()) {
      common->time_end = static_cast<guint64>(ptimeSeconds(info.to) + ::timezone);
    }
    // A shared producer that the other element has set up already keeps its
    // time line: a new one would take the open file from under it.
    const bool setUp = common->shared && producer->zelk_get_duration() > 0;
    if (!setUp) {
      producer->zelk_set_time_range(static_cast<int64_t>(common->time_start),
                                    static_cast<int64_t>(common->time_end));
    }
    if (!setUp && !info.ranges.empty()) {
      std::vector<zelk_source_file> files;
      for (const api::v1::Range& range : info.ranges) {
        const bool known = !range.begin.is_special() && !range.end.is_special();
        files.push_back({range.file.c_str(), known ? ptimeSeconds(range.begin) : 0,
                         known ? ptimeSeconds(range.end) : 0});
      }
      producer->zelk_set_source_files(files.data(), static_cast<uint32_t>(files.size()));
    }
    common->duration = producer->zelk_get_duration();
    // Nothing playable fails the start at once: the client gets its error
    // now, not at the end of its preparation. The producer's log names each
    // recording passed over and why.
    if (producer->zelk_open_first_ex(create_step::own_kind) != 0) {
      GST_ERROR("No recording of %.200s can be played in the span %" G_GUINT64_FORMAT
                "..%" G_GUINT64_FORMAT,
                common->json, common->time_start, common->time_end);
      return FALSE;
    }
    return TRUE;
  } catch (const std::exception& e) {
    GST_ERROR("vr_archive_producer error: %s\n", e.what());
    return FALSE;
  }
}

void plugins_common::stop(plugins_common* common, GstBaseSrc* src) {
  GST_LOG("plugins_common::stop CALL");
  cache_purge_idle(get_archive_cache(), kCacheIdleMs);
  GST_OBJECT_LOCK(src);
  g_free(common->ip);
  common->ip = nullptr;
  g_free(common->json);
  common->json = nullptr;
  if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
  common->parameter_sets = nullptr;
  common->at_end = FALSE;
  IVRArchiveProducer* producer = common->producer;
  common->producer = nullptr;
  const bool owner = common->owner;
  GST_OBJECT_UNLOCK(src);
  if (producer != nullptr) {
    if (owner) {
      producer->zelk_pause();
      producer->zelk_close();
    }
    producer->zelk_release();
  }
}

IVRArchiveProducer* plugins_common::hold_producer(plugins_common* common, GstBaseSrc* src) {
  GST_OBJECT_LOCK(src);
  IVRArchiveProducer* producer = common->producer;
  if (producer != nullptr) producer->zelk_add_ref();
  GST_OBJECT_UNLOCK(src);
  return producer;
}

gboolean plugins_common::do_seek(IVRArchiveProducer* producer, gboolean owner,
                                 GstSegment* segment, gboolean* reverse) {
  GST_LOG("plugins_common::do_seek CALL");
  if (segment->flags == GST_SEGMENT_FLAG_NONE) return TRUE;
  const gboolean back = segment->rate < 0;
  if (back && segment->position == 0) {
    GST_WARNING("plugins_common::do_seek to END in reverse mode");
    return FALSE;
  }
  g_print("Seeking to %llu ms\n", static_cast<unsigned long long>(segment->position / GST_MSECOND));
  if (producer == nullptr) return FALSE;
  int64_t target = static_cast<int64_t>(segment->position / GST_MSECOND);
  if (back) {
    // A reverse segment's position is its stop, at most the span's end: play
    // back from the last frame.
    target = std::min(target, producer->zelk_get_duration() - 1);
  }
  // The rate is the producer's speed: its reading direction, and in reverse
  // (key frames going back) its pace.
  const double speed = producer->zelk_get_speed();
  if (owner) producer->zelk_set_speed(segment->rate);
  // 1: nothing playable from the target on in the seek's direction; the
  // next pull ends the stream.
  const int32_t result = producer->zelk_do_seek_ex(target, back, create_step::own_kind);
  if (result != 0 && result != 1) {
    if (owner) producer->zelk_set_speed(speed);
    return FALSE;
  }
  *reverse = back;
  return TRUE;
}

gboolean plugins_common::seek(plugins_common* common, GstBaseSrc* src, GstSegment* segment) {
  if (rateRefused(src, segment->rate)) return FALSE;
  GST_OBJECT_LOCK(src);
  const bool here =
      segment->position == src->segment.position && segment->rate == src->segment.rate;
  const GstClockTime end = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  const bool atEnd = !here && segment->rate > 0 && segment->flags != GST_SEGMENT_FLAG_NONE &&
                     common->duration > 0 && segment->position >= end;
  if (atEnd) {
    // The span's end (GStreamer clamps every later target to it): the
    // producer has nothing there and keeps its place for a later seek.
    common->reverse = FALSE;
    common->at_end = TRUE;
  }
  IVRArchiveProducer* producer = common->producer;
  const gboolean owner = common->owner;
  const gboolean keyUnit = common->key_unit_asked;
  GST_OBJECT_UNLOCK(src);
  if (here || atEnd) return TRUE;
  // The producer's seek waits for this element's pull of its kind, never
  // for the other element: the object lock stays free for queries.
  gboolean reverse = FALSE;
  if (!do_seek(producer, owner, segment, &reverse)) return FALSE;
  GST_OBJECT_LOCK(src);
  if (segment->flags != GST_SEGMENT_FLAG_NONE) common->reverse = reverse;
  common->at_end = FALSE;
  common->key_unit_seek = keyUnit;
  GST_OBJECT_UNLOCK(src);
  return TRUE;
}

// Only the owner's pulls wait (the pictures' reverse pace): the other
// element has nothing of the producer to unlock.
gboolean plugins_common::unlock(plugins_common* common) {
  if (common->producer != nullptr && common->owner) common->producer->zelk_set_pre_paused(true);
  return TRUE;
}

gboolean plugins_common::unlock_stop(plugins_common* common) {
  if (common->producer != nullptr && common->owner) common->producer->zelk_set_pre_paused(false);
  return TRUE;
}

gboolean plugins_common::event(plugins_common* common, GstBaseSrc* src, GstEvent* event,
                               gboolean (*parent)(GstBaseSrc*, GstEvent*)) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return parent(src, event);
  gdouble rate = 1;
  GstFormat format = GST_FORMAT_TIME;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType startType = GST_SEEK_TYPE_NONE;
  GstSeekType stopType = GST_SEEK_TYPE_NONE;
  gint64 start = 0;
  gint64 stop = 0;
  gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
  if (rateRefused(src, rate)) return FALSE;
  if (startType == GST_SEEK_TYPE_SET && stopType == GST_SEEK_TYPE_SET && stop != -1 &&
      start > stop) {
    // Play from a start after its stop is no play in either direction.
    GST_WARNING_OBJECT(src,
                       "Seek refused: it starts at %" GST_TIME_FORMAT
                       ", after its stop at %" GST_TIME_FORMAT,
                       GST_TIME_ARGS(start), GST_TIME_ARGS(stop));
    return FALSE;
  }
  GST_OBJECT_LOCK(src);
  common->key_unit_asked = (flags & GST_SEEK_FLAG_KEY_UNIT) != 0;
  GST_OBJECT_UNLOCK(src);
  // Play begins at the start going forward, at the stop going back.
  GstSeekType& begins = rate > 0 ? startType : stopType;
  GstSeekType& ends = rate > 0 ? stopType : startType;
  if (begins == GST_SEEK_TYPE_NONE || ends != GST_SEEK_TYPE_NONE) return parent(src, event);
  ends = GST_SEEK_TYPE_SET;
  if (rate > 0) {
    stop = -1;  // open: the span's end
  } else {
    start = 0;
  }
  GstEvent* toEdge = gst_event_new_seek(rate, format, flags, startType, start, stopType, stop);
  gst_event_set_seqnum(toEdge, gst_event_get_seqnum(event));
  const gboolean handled = parent(src, toEdge);
  gst_event_unref(toEdge);
  return handled;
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
    // Every span, also one shorter than a millisecond, has both edges.
    const GstClockTime position = src->segment.position;
    state.at_start = GST_CLOCK_TIME_IS_VALID(position) &&
                     position <= playEnd(common, src->segment, true);
    state.at_end = GST_CLOCK_TIME_IS_VALID(position) &&
                   position >= playEnd(common, src->segment, false);
    state.rate = src->segment.rate;
    state.owner = common->owner;
    const bool atEnd = common->at_end;
    GST_OBJECT_UNLOCK(src);
    if (producer == nullptr) return GST_FLOW_ERROR;
    // The step may ask the producer (its speed): never under the object
    // lock, which queries need meanwhile.
    const create_step::before next = create_step::before_pull(state, producer);
    if (next.what == create_step::before::end) return GST_FLOW_EOS;
    if (next.what == create_step::before::filler) {
      return filler_buffer(common, src, next.filler_size, out);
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
    if (next.reverse && beforeReverseEnd(common, src, frame)) {
      GST_INFO_OBJECT(src, "A reverse play's end reached");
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
    if (!GST_CLOCK_TIME_IS_VALID(src->segment.duration)) {
      src->segment.duration = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
    }
    // The frame's bytes belong to the producer: copy them before another
    // pull (on this or a sharing element) may replace them.
    const GstClockTime ptsTime = static_cast<GstClockTime>(frame.pts_ms) * GST_MSECOND;
    const bool keyUnitStart =
        common->key_unit_seek && src->segment.rate > 0 && ptsTime < src->segment.start;
    common->key_unit_seek = FALSE;
    GstBuffer* buffer =
        create_buffer(src, data, size, type, frame.pts_ms, common->parameter_sets);
    if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
    common->parameter_sets = nullptr;
    GST_OBJECT_UNLOCK(src);
    if (create_step::sets_blocksize) gst_base_src_set_blocksize(src, size);
    if (keyUnitStart && !frame.new_segment) {
      GST_OBJECT_LOCK(src);
      GstSegment segment;
      gst_segment_copy_into(&src->segment, &segment);
      segment.start = segment.time = segment.position = ptsTime;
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

GstStateChangeReturn plugins_common::change_state(
    plugins_common* common, GstElement* element, GstStateChange transition,
    GstStateChangeReturn (*parent)(GstElement*, GstStateChange)) {
  GST_LOG("plugins_common::change_state CALL");
  if (parent == nullptr) return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn result = parent(element, transition);
  if (result != GST_STATE_CHANGE_SUCCESS) return result;
  GST_LOG("Changing state %s", gst_state_change_get_name(transition));
  GST_OBJECT_LOCK(element);
  IVRArchiveProducer* producer = common->producer;
  const bool owner = common->owner || producer == nullptr;
  GST_OBJECT_UNLOCK(element);
  try {
    if (owner && (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING ||
                  transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED)) {
      if (producer == nullptr) throw std::runtime_error("Archive producer is null");
      if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        producer->zelk_play(0);
      } else {
        producer->zelk_pause();
      }
    }
  } catch (const std::exception& e) {
    GST_ERROR("Change state failed: %s", e.what());
    return GST_STATE_CHANGE_FAILURE;
  }
  return result;
}

namespace {

// The duration in nanoseconds for a TIME query; false (logged) for another
// format or an invalid time.
bool timeDuration(GstBaseSrc* src, const plugins_common* common, GstFormat format,
                  const char* formatMessage, GstClockTime* duration) {
  if (format != GST_FORMAT_TIME) {
    GST_ERROR(formatMessage, format);
    return false;
  }
  GST_OBJECT_LOCK(src);
  *duration = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  GST_OBJECT_UNLOCK(src);
  if (!GST_CLOCK_TIME_IS_VALID(*duration)) {
    GST_ERROR("Time is invalid %llu", static_cast<unsigned long long>(*duration));
    return false;
  }
  return true;
}

}  // namespace

gboolean plugins_common::query_duration(GstBaseSrc* src, plugins_common* common, GstQuery* query) {
  GstFormat format;
  gst_query_parse_duration(query, &format, nullptr);
  GstClockTime d = 0;
  if (!timeDuration(src, common, format, "Format is not supported by VRArchive: %i", &d)) {
    return FALSE;
  }
  gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(d));
  return TRUE;
}

gboolean plugins_common::query_seeking(GstBaseSrc* src, plugins_common* common, GstQuery* query) {
  GstFormat format;
  gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
  GstClockTime d = 0;
  if (!timeDuration(src, common, format, "Format is not supported by plugin: %i", &d)) {
    return FALSE;
  }
  gst_query_set_seeking(query, GST_FORMAT_TIME, TRUE, 0, static_cast<gint64>(d));
  return TRUE;
}

gboolean plugins_common::query_position(GstBaseSrc* src, GstQuery* query) {
  GstFormat format;
  gst_query_parse_position(query, &format, nullptr);
  if (format != GST_FORMAT_TIME) {
    GST_ERROR("Format is not supported by plugin: %i", format);
    return FALSE;
  }
  GST_OBJECT_LOCK(src);
  const gint64 position = static_cast<gint64>(src->segment.position);
  GST_OBJECT_UNLOCK(src);
  gst_query_set_position(query, GST_FORMAT_TIME, position);
  return TRUE;
}

void log_seek_call(GstObject* element, const GstSegment* segment) {
  const GstClockTime t = segment->position;
  unsigned h = 99, m = 99, sec = 99, ns = 999999999;
  if (GST_CLOCK_TIME_IS_VALID(t)) {
    h = static_cast<unsigned>(t / (GST_SECOND * 3600));
    m = static_cast<unsigned>(t / (GST_SECOND * 60) % 60);
    sec = static_cast<unsigned>(t / GST_SECOND % 60);
    ns = static_cast<unsigned>(t % GST_SECOND);
  }
  GST_INFO_OBJECT(element, "seek CALL %u:%02u:%02u.%09u", h, m, sec, ns);
}
