/**
 * SECTION:element-vrarchive_audio
 *
 * Plays the audio of recorded archive through vr_archive_producer, usually
 * beside vrarchive on the same producer ("pointer-producer"). The caps come
 * from the first recording's header; when it has no sound the element
 * emits "no-audio" at start and then gives empty buffers. Over a later
 * recording without sound it sends a GAP event up to that recording's end.
 *
 * Example launch line:
 *   gst-launch-1.0 vrarchive_audio ip-address=127.0.0.1 json=archive.json \
 *       ! fakesink
 */
#include "gstreamerrtspserver/vr_archive_audio/gstvrarchiveaudio.h"

#include <algorithm>
#include <iterator>

// Debug category for this element; the plug-in's init function creates it only while it is still
// null.
GST_DEBUG_CATEGORY(gst_vrarchive_audio_debug);

namespace {

// Pause before each empty buffer when there is no sound, so at most about 50 empty buffers go out
// per second (1000 ms / 20 ms).
constexpr gint64 kEmptyBufferPause = 20 * G_TIME_SPAN_MILLISECOND;

enum { SIGNAL_NO_AUDIO, LAST_SIGNAL };
// Signal ids, indexed by the enum above and filled by g_signal_new in class_init.
guint signals[LAST_SIGNAL] = {0};

// The template lists every media type that get_audio_caps can build from kAudioCaps, so negotiated
// caps always fit it.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-mulaw; audio/x-alaw; audio/mpeg; audio/x-adpcm; audio/x-raw; "));

// The audio caps table: a constant with nothing to destroy, so a caps query
// on a streaming thread finds it also while the process exits.
struct AudioCaps {
  int codec;
  const char* media_type;
};
// Maps the producer's codec number to a media type; a codec with no row here, such as -1, counts
// as no sound.
constexpr AudioCaps kAudioCaps[] = {{0, "audio/x-raw"},
                                    {1, "audio/x-mulaw"},
                                    {2, "audio/x-alaw"},
                                    {3, "audio/x-adpcm"},
                                    {4, "audio/mpeg"}};

// The cast is valid because GstVRArchiveAudio starts with its GstPushSrc parent, which itself
// starts with the GObject.
GstVRArchiveAudio* self(gpointer object) { return reinterpret_cast<GstVRArchiveAudio*>(object); }

}  // namespace

G_DEFINE_TYPE(GstVRArchiveAudio, gst_vrarchiveaudio, GST_TYPE_PUSH_SRC)

GstCaps* get_audio_caps(const zelk_audio_info& audio) {
  // Linear search over the five rows; the caller owns any caps returned and must unref them.
  const AudioCaps* found =
      std::find_if(std::begin(kAudioCaps), std::end(kAudioCaps),
                   [&](const AudioCaps& row) { return row.codec == audio.codec; });
  if (found == std::end(kAudioCaps)) {
    GST_CAT_ERROR(gst_vrarchive_audio_debug, "unknown audio format %d", audio.codec);
    return nullptr;
  }
  // Codec 4 needs extra mpeg fields: for example 44100 Hz and 2 channels give audio/mpeg,
  // mpegversion=4, stream-format=raw, rate=44100, channels=2.
  if (audio.codec == 4) {
    return gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format",
                               G_TYPE_STRING, "raw", "rate", G_TYPE_INT, audio.sampling_frequency,
                               "channels", G_TYPE_INT, audio.channels, nullptr);
  }
  // Other codecs carry only rate and channels: codec 1 at 8000 Hz with 1 channel gives
  // audio/x-mulaw, rate=8000, channels=1.
  return gst_caps_new_simple(found->media_type, "rate", G_TYPE_INT, audio.sampling_frequency,
                             "channels", G_TYPE_INT, audio.channels, nullptr);
}

namespace {

// The shared state is torn down first, then the wait lock and condition, and the parent's finalize
// runs last.
void finalize(GObject* object) {
  GstVRArchiveAudio* element = self(object);
  plugins_common_finalize(&element->common);
  g_mutex_clear(&element->wait_lock);
  g_cond_clear(&element->wait_cond);
  G_OBJECT_CLASS(gst_vrarchiveaudio_parent_class)->finalize(object);
}

gboolean gst_vrarchiveaudio_start(GstBaseSrc* src) {
  GstVRArchiveAudio* element = self(src);
  if (!plugins_common::start(&element->common)) return FALSE;
  IVRArchiveProducer* producer = element->common.producer;
  // A shared producer also plays the video: its media type stays.
  if (!element->common.shared) producer->zelk_set_media_type(2);
  // The sound's format from the first recording's header: -1 is no sound.
  zelk_video_info video{};
  zelk_audio_info audio{};
  // If the producer leaves codec untouched, -1 matches no row, so get_audio_caps returns null and
  // the no-audio path runs.
  audio.codec = -1;
  producer->zelk_get_media_info(&video, &audio);
  // These caps only test whether a format exists; the caps query builds them again each time.
  GstCaps* caps = get_audio_caps(audio);
  if (caps == nullptr) {
    // The signal fires before no_audio is set and while the object lock is not held, so a handler
    // may call back into the element.
    g_signal_emit(element, signals[SIGNAL_NO_AUDIO], 0);
    GST_OBJECT_LOCK(src);
    // Set under the object lock because is_seekable and do_seek read it under that same lock.
    element->no_audio = 1;
    GST_OBJECT_UNLOCK(src);
  } else {
    gst_caps_unref(caps);
  }
  // Start succeeds even without sound; create then sends paced empty buffers.
  return TRUE;
}

gboolean gst_vrarchiveaudio_is_seekable(GstBaseSrc* src) {
  GST_CAT_LOG(gst_vrarchive_audio_debug, "gst_vrarchiveaudio_is_seekable CALL");
  GST_OBJECT_LOCK(src);
  // Without sound the element reports itself as not seekable, whatever the shared state says.
  const gboolean seekable = !self(src)->no_audio && self(src)->common.seekable;
  GST_OBJECT_UNLOCK(src);
  return seekable;
}

gboolean gst_vrarchiveaudio_do_seek(GstBaseSrc* src, GstSegment* segment) {
  GstVRArchiveAudio* element = self(src);
  GST_OBJECT_LOCK(src);
  const bool noAudio = element->no_audio != 0;
  GST_OBJECT_UNLOCK(src);
  // Without sound a seek is accepted without touching the producer.
  if (noAudio) return TRUE;
  log_seek_call(GST_OBJECT(src), segment);
  return plugins_common::seek(&element->common, src, segment);
}

gboolean gst_vrarchiveaudio_query(GstBaseSrc* src, GstQuery* query) {
  GST_CAT_LOG(gst_vrarchive_audio_debug, "gst_vrarchiveaudio_query CALL query type: %i",
              GST_QUERY_TYPE(query));
  plugins_common& common = self(src)->common;
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_POSITION: return plugins_common::query_position(src, query);
    case GST_QUERY_DURATION: return plugins_common::query_duration(src, &common, query);
    case GST_QUERY_SEEKING: return plugins_common::query_seeking(src, &common, query);
    case GST_QUERY_CAPS:
      // When no producer is held this falls through to the base class query; a held producer is
      // released right after its media info is read.
      if (IVRArchiveProducer* producer = plugins_common::hold_producer(&common, src)) {
        zelk_video_info video{};
        zelk_audio_info audio{};
        audio.codec = -1;
        producer->zelk_get_media_info(&video, &audio);
        producer->zelk_release();
        GstCaps* caps = get_audio_caps(audio);
        // An unknown codec fails the caps query instead of passing it to the base class.
        if (caps == nullptr) return FALSE;
        gst_query_set_caps_result(query, caps);
        gst_caps_unref(caps);
        return TRUE;
      }
      break;
    default: break;
  }
  return GST_BASE_SRC_CLASS(gst_vrarchiveaudio_parent_class)->query(src, query);
}

// The flag stays set until unlock_stop, so every wait in empty_buffer ends at once until then.
gboolean gst_vrarchiveaudio_unlock(GstBaseSrc* src) {
  GstVRArchiveAudio* element = self(src);
  g_mutex_lock(&element->wait_lock);
  element->unlocked = TRUE;
  g_cond_broadcast(&element->wait_cond);
  g_mutex_unlock(&element->wait_lock);
  return TRUE;
}

// Clearing the flag lets the next create wait the full pause again.
gboolean gst_vrarchiveaudio_unlock_stop(GstBaseSrc* src) {
  GstVRArchiveAudio* element = self(src);
  g_mutex_lock(&element->wait_lock);
  element->unlocked = FALSE;
  g_mutex_unlock(&element->wait_lock);
  return TRUE;
}

// Without audio: an empty buffer now and then, never a busy loop; flushing
// ends the wait at once.
GstFlowReturn empty_buffer(GstVRArchiveAudio* element, GstBuffer** buffer) {
  g_mutex_lock(&element->wait_lock);
  // The deadline is computed once, so spurious wakeups do not extend the pause.
  const gint64 until = g_get_monotonic_time() + kEmptyBufferPause;
  // g_cond_wait_until returns FALSE at the deadline, which ends the loop; a wakeup before it loops
  // back to check unlocked again.
  while (!element->unlocked && g_cond_wait_until(&element->wait_cond, &element->wait_lock, until)) {
  }
  const gboolean unlocked = element->unlocked;
  g_mutex_unlock(&element->wait_lock);
  // On flushing no buffer is produced and *buffer is left unset.
  if (unlocked) return GST_FLOW_FLUSHING;
  *buffer = gst_buffer_new();
  return GST_FLOW_OK;
}

GstFlowReturn gst_vrarchiveaudio_create(GstPushSrc* src, GstBuffer** buffer) {
  GstVRArchiveAudio* element = self(src);
  // no_audio is set by start, which runs before the first create.
  if (element->no_audio) return empty_buffer(element, buffer);
  return plugins_common::common_create(&element->common, GST_BASE_SRC(src), buffer);
}

}  // namespace

static void gst_vrarchiveaudio_class_init(GstVRArchiveAudioClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
  // The shared class setup runs first, so the assignments below replace whatever handlers it
  // installed.
  plugins_common_class<GstVRArchiveAudio>::init(object_class, element_class, base_class);
  object_class->finalize = finalize;
  gst_element_class_set_static_metadata(element_class, "Vireo Video ZELK Archive Audio",
                                        "Src/Audio",
                                        "Src plugin for getting audio from vr_archive_producer",
                                        "VELMO developers");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  base_class->start = gst_vrarchiveaudio_start;
  base_class->is_seekable = gst_vrarchiveaudio_is_seekable;
  base_class->do_seek = gst_vrarchiveaudio_do_seek;
  base_class->query = gst_vrarchiveaudio_query;
  base_class->unlock = gst_vrarchiveaudio_unlock;
  base_class->unlock_stop = gst_vrarchiveaudio_unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = gst_vrarchiveaudio_create;
  // The signal takes no arguments, and its class handler slot is the no_audio member of
  // GstVRArchiveAudioClass.
  signals[SIGNAL_NO_AUDIO] = g_signal_new(
      "no-audio", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(GstVRArchiveAudioClass, no_audio), nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void gst_vrarchiveaudio_init(GstVRArchiveAudio* element) {
  plugins_common_init_element(&element->common, GST_BASE_SRC(element));
  element->no_audio = 0;
  element->unlocked = FALSE;
  g_mutex_init(&element->wait_lock);
  g_cond_init(&element->wait_cond);
}
