// seek_handling: the elements' seeks. A seek's event is checked before
// anything acts on it (a rate the producer would not play, a start after
// its stop: refused at once, the stream goes on as it was), and a seek that
// says only where play starts is given the span's edge in its direction as
// its end. The seek itself moves this element's cursor of the producer to
// the key frame at or before the target (the owner also sets the speed),
// without the object lock; a forward seek to the span's end is taken
// without the producer, and a refused seek leaves the position and the
// producer as they were. Unlock ends a paced pull's wait.
#include <algorithm>

#include "gstreamerrtspserver/plugins_common/create_step.h"
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

namespace {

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
  // A seek without flags (the base class's own as streaming starts) moves
  // nothing: the producer and what was pushed stay as they are.
  if (segment->flags == GST_SEGMENT_FLAG_NONE) return TRUE;
  GST_OBJECT_LOCK(src);
  // The seek's flush drops the frames on their way, the one at the target
  // too, also when the target is where the element's segment stands (the
  // time stamp of the last frame made, which may have gone out or been
  // dropped): the producer always goes to the target, and none of what it
  // hands out next was sent.
  common->last_sent = GST_CLOCK_TIME_NONE;
  const GstClockTime end = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  const bool atEnd = segment->rate > 0 && common->duration > 0 && segment->position >= end;
  // Going back from the span's start (a reverse seek that names no point
  // where play begins starts there too): nothing to play. Taken, not
  // refused: the flush went downstream already, and a refusal now would
  // leave this stream without a segment while the other one plays on.
  const bool atStart = segment->rate < 0 && segment->position == 0;
  if (atEnd || atStart) {
    // The span's edge in the seek's direction (GStreamer clamps every later
    // target to the end): the producer has nothing there and keeps its
    // place for a later seek; the next create ends the stream.
    common->reverse = atStart;
    common->at_end = TRUE;
  }
  IVRArchiveProducer* producer = common->producer;
  const gboolean owner = common->owner;
  const gboolean keyUnit = common->key_unit_asked;
  GST_OBJECT_UNLOCK(src);
  if (atEnd || atStart) return TRUE;
  // The producer's seek waits for this element's pull of its kind, never
  // for the other element: the object lock stays free for queries.
  gboolean reverse = FALSE;
  if (!do_seek(producer, owner, segment, &reverse)) return FALSE;
  GST_OBJECT_LOCK(src);
  common->reverse = reverse;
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
