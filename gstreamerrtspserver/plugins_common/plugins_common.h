// plugins_common: the core both archive source elements embed (vrarchive,
// vrarchive_audio). It holds the element properties, starts the archive
// producer from them and from the archive description (parsed once per
// process through the producer library's archive cache), seeks, pulls one
// frame per create call into a GstBuffer, plays and pauses the producer on
// state changes, answers duration, seeking and position queries and releases
// everything at stop.
//
// Each plug-in compiles its own build of the common part, with the create
// step of its kind (create_step.h): pictures, or sound with its gaps and
// its filler buffers at high speed or in reverse. Its code is split by
// concept, each file stating its promise at its head: the element's life
// (plugins_common.cpp), seeks (seek_handling.cpp), the create loop
// (create_loop.cpp), where play ends and what the stream sends there
// (play_edges.h) and the queries (queries.cpp). The archive cache
// (archive_cache.h) and the access-unit parser (access_unit.h) are files of
// their own.
//
// A frame goes out once. When play resumes after a pause the producer
// hands out again the pictures it handed out around the pause (its pause
// cache), and the element pushed each of them already: the one the sink
// held while paused would reach the client twice, and decoders would decode
// a P picture twice up to the next key frame. A frame whose time stamp does
// not go past the last one pushed since the last seek, in the direction of
// play, is passed over.
//
// Seeks land on a key frame: the one at or before the target (the picture of
// the asked time is among the frames pushed; a decoder clips the frames
// before the segment's start), and a key-unit seek's segment starts there.
// A reverse play ends at its segment's start.
// A forward seek to the span's end, or a reverse one from its start, ends
// the stream. What the seek itself tells is refused before it flushes
// anything (see event); after the flush only a producer whose own seek
// fails refuses it. A seek refused after its flush leaves the stream
// without a segment while the other element's stream plays on, and an
// RTSP media asserts that every stream has one rate. A refused seek leaves
// the position and the producer as they were.
//
// A seek's rate becomes the producer's speed: a negative rate plays key
// frames going back, paced by the producer. A rate the producer would not
// play (NaN, an infinity, a magnitude above 32 or below 1/4: see
// zelk_speed_playable) is refused at once, before the seek flushes
// anything: the client gets its error and the stream goes on as it was.
//
// Sharing a producer ("pointer-producer"): each element pulls and seeks
// only its own kind's cursor of it, so neither waits for the other; only
// the owner (see `owner`) plays, pauses, closes it and sets its speed. The
// audio build sends a gap event where the producer answers that a recording
// has no sound.
//
// Threads: properties, start, stop, change-state and seeks on the
// application thread; create on the streaming thread. The object lock
// guards the fields and the segment: create holds it while it copies a
// frame but never while it calls the producer (a pull may wait for its
// pace, and the speed waits for the producer's time line), and a seek does
// not hold it while the producer seeks. Only common_create takes and drops
// it in create; its kind's step (create_step.h) returns what it decided.
#pragma once

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <string>

#include "export_server/archive_record/archive_record.h"
#include "playback/producer/producer_api.h"

enum plugins_common_property {
  PROP_0,
  PROP_PORT,
  PROP_IP_ADDRESS,
  PROP_JSON,
  PROP_TIME_START,
  PROP_TIME_END,
  PROP_POINTER_PRODUCER,
};

// Lives inside a GObject instance: plain fields, zeroed by GObject, set up by
// init().
struct plugins_common {
  guint port;
  gchar* ip;
  gboolean seekable;
  IVRArchiveProducer* producer;  // one reference, owned (also one handed in)
  gint64 duration;  // ms
  gchar* json;
  guint64 time_start;  // UTC seconds
  guint64 time_end;
  gboolean reverse;
  // A seek to the span's edge in its direction was taken (forward to the
  // end, back from the start): create ends the stream.
  gboolean at_end;
  // Key-unit seeks: the one being prepared asked for key units; the one done
  // did, and its segment is to start at the key frame the producer landed on.
  gboolean key_unit_asked;
  gboolean key_unit_seek;
  // The time stamp of the last frame pushed since the last seek (or the
  // start): GST_CLOCK_TIME_NONE when none. A frame that does not go past it
  // in the direction of play went out already (sent_already).
  GstClockTime last_sent;
  // Video build: the parameter sets of the file just opened, held until the
  // frame they belong to (a lone parameter-set buffer sharing the key frame's
  // time stamp leaves that frame without one at an RTP client).
  GByteArray* parameter_sets;
  // The producer was handed in ("pointer-producer"), so the other element
  // may pull from it too.
  gboolean shared;
  // This element owns the producer: it made it, or it is the video element
  // (the audio element plays the video element's producer). Only the owner
  // plays, pauses, closes it and sets its speed, which act on the whole
  // producer; the other element seeks and pulls its own kind alone.
  gboolean owner;

  static void init(plugins_common* common);
  static gboolean start(plugins_common* common);
  // Releases the producer, which it takes from the element under the
  // object lock: a query holding a reference (hold_producer) keeps using it.
  static void stop(plugins_common* common, GstBaseSrc* src);
  // The producer with a reference of the caller's own (to release), taken
  // under the object lock; null when the element has none. For queries,
  // which may come while stop releases the element's reference.
  static IVRArchiveProducer* hold_producer(plugins_common* common, GstBaseSrc* src);
  // Seeks the producer's cursor of this build's kind; the owner also sets
  // the producer's speed.
  static gboolean do_seek(IVRArchiveProducer* producer, gboolean owner, GstSegment* segment,
                          gboolean* reverse);
  // The elements' do-seek: refuses a rate the producer would not play;
  // nothing for a seek without flags (the base class's own as streaming
  // starts); a forward seek to the span's end is accepted without the
  // producer (the next create ends the stream); else do_seek, without the
  // object lock, also to the current position and rate (the flush dropped
  // what was on its way).
  static gboolean seek(plugins_common* common, GstBaseSrc* src, GstSegment* segment);
  // Ends a pull's wait (reverse pacing) at once and keeps later ones from
  // waiting, until unlock_stop.
  static gboolean unlock(plugins_common* common);
  static gboolean unlock_stop(plugins_common* common);
  // The elements' event vmethod: refuses a seek at a rate the producer
  // would not play, or one whose start lies after its stop; notes whether a seek asks for key units, then the
  // parent's. A seek that says where play starts and not where it ends
  // plays to the span's edge in its direction (as an RTSP range "npt=2-"),
  // not to an edge an earlier seek left: that of a reverse seek is where its
  // play began, and a forward one from beyond it would play nothing.
  static gboolean event(plugins_common* common, GstBaseSrc* src, GstEvent* event,
                        gboolean (*parent)(GstBaseSrc*, GstEvent*));
  static GstFlowReturn common_create(plugins_common* common, GstBaseSrc* src, GstBuffer** out);
  static GstStateChangeReturn change_state(plugins_common* common, GstElement* element,
                                           GstStateChange transition,
                                           GstStateChangeReturn (*parent)(GstElement*,
                                                                          GstStateChange));
  static gboolean query_duration(GstBaseSrc* src, plugins_common* common, GstQuery* query);
  static gboolean query_seeking(GstBaseSrc* src, plugins_common* common, GstQuery* query);
  static gboolean query_position(GstBaseSrc* src, GstQuery* query);
};

// Instance init of an element: the common part's defaults, and the base
// source in TIME format, without automatic EOS, with dynamic size.
void plugins_common_init_element(plugins_common* common, GstBaseSrc* base);
// Frees the strings the common part owns and releases a producer still held
// (finalize).
void plugins_common_finalize(plugins_common* common);
void install_common_properties(GObjectClass* klass);
// False for an id that is not a common property.
bool plugins_common_set_property(plugins_common* common, guint id, const GValue* value);
bool plugins_common_get_property(const plugins_common* common, guint id, GValue* value);

// A buffer holding a copy of the frame (after `prefix`, when given); PTS =
// DTS = pts_ms. Non-key video frames are delta units, and droppable only when
// no other frame refers to them. Null (logged) on failure.
GstBuffer* create_buffer(GstBaseSrc* src, const char* data, guint size, gint type, gint64 pts_ms,
                         const GByteArray* prefix = nullptr);
// The class set-up both elements share, for an element whose instance holds
// the common part as `common`: the common properties and their accessors,
// the change of state, the event vmethod and stop. Each element's
// class_init adds the rest.
template <typename Element>
struct plugins_common_class {
  static plugins_common* common(gpointer object) { return &static_cast<Element*>(object)->common; }
  static gpointer parent(gpointer object) {
    return g_type_class_peek_parent(G_OBJECT_GET_CLASS(object));
  }
  static void init(GObjectClass* object, GstElementClass* element, GstBaseSrcClass* base) {
    object->set_property = [](GObject* o, guint id, const GValue* value, GParamSpec* spec) {
      if (!plugins_common_set_property(common(o), id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(o, id, spec);
      }
    };
    object->get_property = [](GObject* o, guint id, GValue* value, GParamSpec* spec) {
      if (!plugins_common_get_property(common(o), id, value)) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(o, id, spec);
      }
    };
    install_common_properties(object);
    element->change_state = [](GstElement* e, GstStateChange transition) {
      return plugins_common::change_state(common(e), e, transition,
                                          GST_ELEMENT_CLASS(parent(e))->change_state);
    };
    base->event = [](GstBaseSrc* src, GstEvent* event) {
      return plugins_common::event(common(src), src, event, GST_BASE_SRC_CLASS(parent(src))->event);
    };
    base->stop = [](GstBaseSrc* src) -> gboolean {
      plugins_common::stop(common(src), src);
      return TRUE;
    };
  }
};

// "seek CALL h:mm:ss.nnnnnnnnn" of a segment's position (99:99:99.999999999
// when unset).
void log_seek_call(GstObject* element, const GstSegment* segment);
