// plugins_common: the element's life. Its defaults and properties; start,
// which makes or takes the producer and sets it up from the properties and
// the archive description (failing at once when nothing can be played);
// the changes of state, which play and pause the producer it owns; and
// stop, which releases it. Seeks (seek_handling.cpp), create
// (create_loop.cpp, play_edges.cpp) and queries (queries.cpp) are files of
// their own.
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "gstreamerrtspserver/plugins_common/archive_cache.h"
#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace {

// Default of the "port" property, used both by init and by the property's spec.
constexpr guint kDefaultPort = 8881;
// Idle limit in milliseconds handed to cache_purge_idle each time an element stops.
constexpr int64_t kCacheIdleMs = 300000;
// Compared with create_step::own_kind in start to tell the audio build from the video build.
constexpr gint kAudioFrame = zelk_audio_frame;

// Whole seconds from the epoch to `time`; the epoch ptime is built once on first call. For
// example, a ptime one minute past the epoch gives 60.
int64_t ptimeSeconds(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (time - epoch).total_seconds();
}

}  // namespace

// Gives every field its starting value. last_sent at GST_CLOCK_TIME_NONE means nothing has been
// pushed, so no frame is passed over as already sent.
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
  common->last_sent = GST_CLOCK_TIME_NONE;
  common->parameter_sets = nullptr;
  common->shared = FALSE;
  common->owner = FALSE;
}

// The base source runs in TIME format. Automatic EOS is off, so only create ends the stream
// (end_of_stream). Dynamic size with a block size of G_MAXUINT leaves each buffer's size to the
// frame.
void plugins_common_init_element(plugins_common* common, GstBaseSrc* base) {
  plugins_common::init(common);
  gst_base_src_set_format(base, GST_FORMAT_TIME);
  gst_base_src_set_automatic_eos(base, FALSE);
  gst_base_src_set_dynamic_size(base, TRUE);
  gst_base_src_set_blocksize(base, static_cast<guint>(-1));
}

void plugins_common_finalize(plugins_common* common) {
  // After stop the producer is already null, so a reference is released here at most once.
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
  // Properties are readable and writable, and their name strings are static.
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

// Each string property frees its previous copy before storing a duplicate. The producer pointer is
// stored as given, with no reference added.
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

// Fails (FALSE) when no producer can be made, ip or json is unset, the description cannot be
// parsed, a producer call throws, or no recording of this kind opens.
gboolean plugins_common::start(plugins_common* common) {
  GST_LOG("plugins_common::start CALL");
  // Set before any producer is created, so only a handed-in producer counts as shared.
  common->shared = common->producer != nullptr;
  // Example: the audio element handed the video element's producer gets shared TRUE and owner
  // FALSE. The video element is always owner, and so is any element that makes its own producer.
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
    // The property's range already keeps the port within 0..65535, and the mask keeps the
    // narrowing to uint16_t exact.
    producer->zelk_set_media_server(common->ip, static_cast<uint16_t>(common->port & 0xFFFF));
    // Thrown rather than returned so that the catch below logs it and returns FALSE.
    if (common->json == nullptr) throw std::runtime_error("Archive JSON is NULL");
    std::string text = common->json;
    zelk_single_archive_entry_info info;
    std::string reason;
    if (!load_description(info, text, &reason)) {
      GST_ERROR("Archive description %.200s cannot be read: %s", common->json, reason.c_str());
      return FALSE;
    }
    // A provider already installed is kept, for example one set by the other element on a shared
    // producer. The lambda holds its own copy of the text, which outlives this call.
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
        // A range whose begin or end is special gets 0 for both times, not half a range.
        const bool known = !range.begin.is_special() && !range.end.is_special();
        // The c_str pointers point into info.ranges, which live until the try block ends, past the
        // zelk_set_source_files call.
        files.push_back({range.file.c_str(), known ? ptimeSeconds(range.begin) : 0,
                         known ? ptimeSeconds(range.end) : 0});
      }
      producer->zelk_set_source_files(files.data(), static_cast<uint32_t>(files.size()));
    }
    // Read only after the time range and files are set, so it reflects them; a span that is set up
    // already is read as it stands.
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

// Fields are cleared and the producer pointer is taken under the object lock. The producer calls
// come after the unlock, so a create or query waiting on the lock is never held up by them.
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
  common->last_sent = GST_CLOCK_TIME_NONE;
  IVRArchiveProducer* producer = common->producer;
  // From here on, hold_producer returns null; a query that took its reference earlier keeps its
  // producer.
  common->producer = nullptr;
  const bool owner = common->owner;
  GST_OBJECT_UNLOCK(src);
  if (producer != nullptr) {
    // A non-owner only gives back its reference and leaves pausing and closing to the owner.
    if (owner) {
      producer->zelk_pause();
      producer->zelk_close();
    }
    producer->zelk_release();
  }
}

// The reference is added under the lock, so stop cannot release the producer between reading the
// pointer and adding the reference.
IVRArchiveProducer* plugins_common::hold_producer(plugins_common* common, GstBaseSrc* src) {
  GST_OBJECT_LOCK(src);
  IVRArchiveProducer* producer = common->producer;
  if (producer != nullptr) producer->zelk_add_ref();
  GST_OBJECT_UNLOCK(src);
  return producer;
}

GstStateChangeReturn plugins_common::change_state(
    plugins_common* common, GstElement* element, GstStateChange transition,
    GstStateChangeReturn (*parent)(GstElement*, GstStateChange)) {
  GST_LOG("plugins_common::change_state CALL");
  // Without a parent class handler the change fails outright.
  if (parent == nullptr) return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn result = parent(element, transition);
  // Any result other than SUCCESS, ASYNC included, is returned without touching the producer.
  if (result != GST_STATE_CHANGE_SUCCESS) return result;
  GST_LOG("Changing state %s", gst_state_change_get_name(transition));
  GST_OBJECT_LOCK(element);
  IVRArchiveProducer* producer = common->producer;
  // With no producer the element counts as owner, so a PAUSED/PLAYING change throws below and
  // returns FAILURE instead of passing silently.
  const bool owner = common->owner || producer == nullptr;
  GST_OBJECT_UNLOCK(element);
  try {
    // Only the two transitions between PAUSED and PLAYING act on the producer; the other
    // transitions pass the parent's result through.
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
