/**
 * SECTION:element-vrarchive
 *
 * Plays recorded archive video: the element starts an archive producer for
 * the description in "json" (the text, or a file holding it) and the span
 * "time-start".."time-end" (UTC seconds; taken from the description's
 * "from"/"to" when 0), and pushes one H.264 access unit per buffer, the
 * parameter sets of each recorded file with its first key frame. Seeks go
 * to the producer and land on the key frame at or before the target; a
 * negative rate plays key frames going back, one per GOP at the rate's
 * pace. Rates are refused at once outside 1/4 to 32 in magnitude (the
 * speeds the producer plays, zelk_speed_playable in producer_api.h), and
 * NaN or an infinity. A gap in the archive starts a new segment.
 *
 * Example launch line:
 *   gst-launch-1.0 vrarchive ip-address=127.0.0.1 json=archive.json \
 *       ! h264parse ! avdec_h264 ! autovideosink
 */
#include "gstreamerrtspserver/media_server_plugin/gstvrarchive.h"

#include "gstreamerrtspserver/media_server_plugin/framerate_fraction.h"

GST_DEBUG_CATEGORY(gst_vrarchive_debug);

namespace {

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format = (string) byte-stream, alignment = (string) au, "
                    "width = (int) [ 16, 4096 ], height = (int) [ 16, 4096 ], "
                    "framerate = (fraction) [ 0, MAX ]; "));

GstVRArchive* self(gpointer object) { return reinterpret_cast<GstVRArchive*>(object); }

}  // namespace

G_DEFINE_TYPE(GstVRArchive, gst_vrarchive, GST_TYPE_PUSH_SRC)

namespace {

void gst_vrarchive_finalize(GObject* object) {
  plugins_common_finalize(&self(object)->common);
  G_OBJECT_CLASS(gst_vrarchive_parent_class)->finalize(object);
}

gboolean gst_vrarchive_start(GstBaseSrc* src) {
  plugins_common& common = self(src)->common;
  if (!plugins_common::start(&common)) return FALSE;
  // A shared producer also plays the sound: its media type stays.
  if (!common.shared) common.producer->zelk_set_media_type(1);
  zelk_video_info video{};
  zelk_audio_info audio{};
  audio.codec = -1;
  common.producer->zelk_get_media_info(&video, &audio);
  if (video.codec != 3) {
    GST_CAT_ERROR(gst_vrarchive_debug, "Unspported codec %i", video.codec);
    return FALSE;
  }
  return TRUE;
}

gboolean gst_vrarchive_is_seekable(GstBaseSrc* src) {
  GST_CAT_LOG(gst_vrarchive_debug, "gst_vrarchive_is_seekable CALL");
  return self(src)->common.seekable;
}

gboolean gst_vrarchive_do_seek(GstBaseSrc* src, GstSegment* segment) {
  log_seek_call(GST_OBJECT(src), segment);
  return plugins_common::seek(&self(src)->common, src, segment);
}

gboolean gst_vrarchive_unlock(GstBaseSrc* src) {
  return plugins_common::unlock(&self(src)->common);
}

gboolean gst_vrarchive_unlock_stop(GstBaseSrc* src) {
  return plugins_common::unlock_stop(&self(src)->common);
}

gboolean caps_query(IVRArchiveProducer* producer, GstQuery* query) {
  zelk_video_info video{};
  zelk_audio_info audio{};
  audio.codec = -1;
  producer->zelk_get_media_info(&video, &audio);
  if (video.codec != 3) {
    GST_CAT_ERROR(gst_vrarchive_debug, "Unspported codec %i", video.codec);
    return FALSE;
  }
  int numerator = 0;
  int denominator = 1;
  framerate_to_fraction(video.fps, &numerator, &denominator);
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                      "alignment", G_TYPE_STRING, "au", "framerate",
                                      GST_TYPE_FRACTION, numerator, denominator, nullptr);
  gst_query_set_caps_result(query, caps);
  gst_caps_unref(caps);
  return TRUE;
}

gboolean gst_vrarchive_query(GstBaseSrc* src, GstQuery* query) {
  GST_CAT_LOG(gst_vrarchive_debug, "gst_vrarchive_query CALL query type: %i", GST_QUERY_TYPE(query));
  plugins_common& common = self(src)->common;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_POSITION: return plugins_common::query_position(src, query);
    case GST_QUERY_DURATION: return plugins_common::query_duration(src, &common, query);
    case GST_QUERY_SEEKING: return plugins_common::query_seeking(src, &common, query);
    case GST_QUERY_CAPS:
      if (IVRArchiveProducer* producer = plugins_common::hold_producer(&common, src)) {
        const gboolean answered = caps_query(producer, query);
        producer->zelk_release();
        return answered;
      }
      break;
    default: break;
  }
  // The base source answers the rest (scheduling, latency, formats, ...).
  return GST_BASE_SRC_CLASS(gst_vrarchive_parent_class)->query(src, query);
}

GstFlowReturn gst_vrarchive_create(GstPushSrc* src, GstBuffer** buffer) {
  return plugins_common::common_create(&self(src)->common, GST_BASE_SRC(src), buffer);
}

}  // namespace

static void gst_vrarchive_class_init(GstVRArchiveClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
  plugins_common_class<GstVRArchive>::init(object_class, element_class, base_class);
  object_class->finalize = gst_vrarchive_finalize;
  gst_element_class_set_static_metadata(element_class, "Vireo Video ZELK Archive Video",
                                        "Src/Video",
                                        "Src plugin for getting video from vr_archive_producer",
                                        "VELMO developers");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  base_class->start = gst_vrarchive_start;
  base_class->is_seekable = gst_vrarchive_is_seekable;
  base_class->do_seek = gst_vrarchive_do_seek;
  base_class->unlock = gst_vrarchive_unlock;
  base_class->unlock_stop = gst_vrarchive_unlock_stop;
  base_class->query = gst_vrarchive_query;
  GST_PUSH_SRC_CLASS(klass)->create = gst_vrarchive_create;
}

static void gst_vrarchive_init(GstVRArchive* element) {
  plugins_common_init_element(&element->common, GST_BASE_SRC(element));
}
