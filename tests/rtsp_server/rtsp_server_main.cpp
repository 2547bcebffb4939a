// rtsp_server: a small RTSP server that plays recorded archive through the
// vrarchive element, as the product's RTSP server does (tests and demo).
//
//   rtsp_server --json FILE [--url-file PATH] [--time-start S --time-end S]
//               [--mount PATH]... [--audio 1]
//
// Listens on 127.0.0.1 on a free port and serves each mount (default
// /archive; a query after it, as in /archive?id=5, is the client's) with
//   vrarchive ! h264parse ! rtph264pay
// and, with --audio 1, the recording's AAC sound beside it from
//   vrarchive_audio ! rtpmp4gpay
// where both elements play one archive producer ("pointer-producer"). The
// sound's branch is a dynamic payloader of the media: when the audio
// element says "no-audio" at start, the media serves the picture alone.
// Each client is served on a thread of its own, by a client class of the
// host's (HostClient) that mends a session's later PLAYs, refuses rates and
// ranges the archive cannot play and answers a PLAY with the range it
// plays; a PLAY with a repeated Scale or Speed header gets 400. Its media
// class (HostMedia) counts a seek as done only once the pipeline has
// prerolled after it. It prints the address of the first mount (and writes
// it to PATH) once it listens, and runs until SIGINT or SIGTERM.
// GST_PLUGIN_PATH must name the plug-in folder.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "playback/producer/producer_api.h"

namespace {
// What a media's streams send to its clients, kept on the media's pipeline
// from its configuration on (media-configure):
//  - the stream time of the last picture the pictures' stream sent: where
//    the viewer stands. A sink's own position is no such thing: a paused
//    sink reports the picture it holds back (not sent), and with sound the
//    media's position is the earliest of its streams, where a silent
//    filler buffer of a fast or reverse play stands at the start of its
//    stretch, seconds behind.
//  - whether its packets are held: from a pause of the session (a PAUSE,
//    or the pause of a playing session before its next PLAY) until the
//    session plays again (holdSends, releaseSends). The library takes the
//    session's transports away before it pauses the pipeline, and a packet
//    its sending thread pulled from a sink after that went to no client
//    (on a loaded machine a picture or a sound frame, now and then).
struct MediaSends {
  std::atomic<gint64> shown{-1};  // ns, -1 while none was sent since the last seek
  bool held = false;              // under sendsLock
};

// What one appsink of the library's holds for it beside its own queue
// (all under sendsLock):
//  - the callback the library asked it to call for each new packet
//    (gst_app_sink_set_callbacks, below), to tell it again of packets held
//    over a pause;
//  - the packets the library pulled while the media held them, in order;
//    they go out, ahead of any later one, at the library's first pull once
//    the session plays again;
//  - how many of the library's notices may have no packet behind them any
//    more: one a flush emptied the sink of, or one whose packet went out
//    early with the held ones. A pull for such a notice must not wait for
//    a packet (the library pulls holding the stream's lock, which the
//    session's next PLAY or PAUSE needs).
struct SinkNotice {
  GstFlowReturn (*newSample)(GstAppSink*, gpointer) = nullptr;
  gpointer data = nullptr;
  std::vector<GstSample*> held;
  int unbacked = 0;

  SinkNotice() = default;
  SinkNotice(const SinkNotice&) = delete;
  SinkNotice& operator=(const SinkNotice&) = delete;
  ~SinkNotice() { dropHeld(); }
  void dropHeld() {
    for (GstSample* sample : held) gst_sample_unref(sample);
    held.clear();
  }
};

std::mutex sendsLock;

GQuark mediaSendsQuark() {
  static const GQuark quark = g_quark_from_static_string("velmo-media-sends");
  return quark;
}
GQuark sinkNoticeQuark() {
  static const GQuark quark = g_quark_from_static_string("velmo-sink-notice");
  return quark;
}

// The record of the pipeline that holds `element`; null when it has none.
MediaSends* sendsOfPipeline(GstObject* element) {
  GstObject* pipeline = gst_object_get_parent(element);
  if (pipeline == nullptr) return nullptr;
  auto* sends = static_cast<MediaSends*>(g_object_get_qdata(G_OBJECT(pipeline), mediaSendsQuark()));
  gst_object_unref(pipeline);  // the pipeline keeps it
  return sends;
}

MediaSends* sendsOf(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  if (bin == nullptr) return nullptr;
  MediaSends* sends = sendsOfPipeline(GST_OBJECT(bin));
  gst_object_unref(bin);
  return sends;
}

SinkNotice* noticeOf(GstAppSink* appsink) {
  return static_cast<SinkNotice*>(g_object_get_qdata(G_OBJECT(appsink), sinkNoticeQuark()));
}

// Whether `sample` holds packets of the pictures' stream.
bool isPictures(GstSample* sample) {
  const GstCaps* caps = gst_sample_get_caps(sample);
  return caps != nullptr &&
         g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"), "video") ==
             0;
}

void noteSent(GstAppSink* appsink, GstSample* sample) {
  MediaSends* sends = sendsOfPipeline(GST_OBJECT(appsink));
  // A picture of several packets comes as a list: its last one ends it.
  GstBufferList* list = gst_sample_get_buffer_list(sample);
  const guint packets = list != nullptr ? gst_buffer_list_length(list) : 0;
  GstBuffer* buffer =
      packets > 0 ? gst_buffer_list_get(list, packets - 1) : gst_sample_get_buffer(sample);
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (sends == nullptr || !isPictures(sample) || buffer == nullptr || segment == nullptr ||
      !GST_BUFFER_PTS_IS_VALID(buffer)) {
    return;
  }
  // A picture is shown once its last packet, the one with the RTP marker,
  // has gone.
  guint8 marker = 0;
  if (gst_buffer_extract(buffer, 1, &marker, 1) != 1 || (marker & 0x80) == 0) return;
  const guint64 at = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  if (GST_CLOCK_TIME_IS_VALID(at)) sends->shown = static_cast<gint64>(at);
}

// The packets of `samples` (each taken) as one sample, in order: the
// library sends a sample's packets one after the other and is told of one
// sample per notice.
GstSample* joinSamples(std::vector<GstSample*> samples) {
  GstBufferList* packets = gst_buffer_list_new();
  for (GstSample* sample : samples) {
    if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
      for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
        gst_buffer_list_add(packets, gst_buffer_ref(gst_buffer_list_get(list, i)));
      }
    } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      gst_buffer_list_add(packets, gst_buffer_ref(buffer));
    }
  }
  GstSample* last = samples.back();
  GstSample* joined =
      gst_sample_new(nullptr, gst_sample_get_caps(last), gst_sample_get_segment(last), nullptr);
  gst_sample_set_buffer_list(joined, packets);
  gst_buffer_list_unref(packets);
  for (GstSample* sample : samples) gst_sample_unref(sample);
  return joined;
}

}  // namespace

// The RTSP library sends a stream's TCP-interleaved packets from a thread
// of the stream's own: told of a packet in one of the stream's appsinks
// (each holds at most one), it pulls one there with this call, holding the
// stream's lock, and the pull waits for a packet when none is there. This
// program's pull is the one the library calls (defined here and exported,
// CMakeLists.txt):
//  - While the media holds its packets, the pull takes the packet it was
//    told of into the sink's held ones and gives the library none: the
//    library's thread, finding no transport of the paused session, would
//    throw it away. The sink is left free, so its streaming thread never
//    waits there for room with the sink's preroll lock held, which the
//    pipeline's next change of state takes (the session's next PLAY then
//    waited for good).
//  - The first pull once the media plays again gives the held packets,
//    with the one in the sink if there is one, as one sample.
//  - A pull that may have no packet behind it (SinkNotice::unbacked) takes
//    one only if one is there. Otherwise it waits, as the library's does,
//    until a packet comes or it meets a flush.
// It notes the last picture the pictures' stream sends.
extern "C" __attribute__((visibility("default"))) GstSample* gst_app_sink_pull_sample(
    GstAppSink* appsink) {
  GstClockTime wait = GST_CLOCK_TIME_NONE;
  {
    std::unique_lock<std::mutex> lock(sendsLock);
    const MediaSends* sends = sendsOfPipeline(GST_OBJECT(appsink));
    SinkNotice* notice = noticeOf(appsink);
    if (sends != nullptr && notice != nullptr) {
      if (sends->held) {
        if (GstSample* sample = gst_app_sink_try_pull_sample(appsink, 0)) {
          notice->held.push_back(sample);
        } else if (notice->unbacked > 0) {
          --notice->unbacked;
        }
        return nullptr;
      }
      if (!notice->held.empty()) {
        std::vector<GstSample*> samples = std::move(notice->held);
        notice->held.clear();
        // The sink's own packet goes with them: its notice may come after.
        if (GstSample* sample = gst_app_sink_try_pull_sample(appsink, 0)) {
          samples.push_back(sample);
          ++notice->unbacked;
        }
        lock.unlock();
        GstSample* joined = joinSamples(std::move(samples));
        noteSent(appsink, joined);
        return joined;
      }
      if (notice->unbacked > 0) wait = 0;
    }
  }
  for (;;) {
    GstMiniObject* object = gst_app_sink_try_pull_object(appsink, wait);
    if (object != nullptr && GST_IS_SAMPLE(object)) noteSent(appsink, GST_SAMPLE_CAST(object));
    if (object == nullptr || GST_IS_SAMPLE(object)) {
      if (object == nullptr && wait == 0) {
        std::lock_guard<std::mutex> lock(sendsLock);
        if (SinkNotice* notice = noticeOf(appsink); notice != nullptr && notice->unbacked > 0) {
          --notice->unbacked;
        }
      }
      return GST_SAMPLE_CAST(object);
    }
    if (GST_IS_EVENT(object) && GST_EVENT_TYPE(GST_EVENT_CAST(object)) == GST_EVENT_FLUSH_STOP) {
      wait = 0;
    }
    gst_mini_object_unref(object);
  }
}

// The library's callbacks of an appsink are kept beside them, so that the
// host can tell the library again of the packets it held (this is the
// function the library calls, exported as the pull is).
extern "C" __attribute__((visibility("default"))) void gst_app_sink_set_callbacks(
    GstAppSink* appsink, GstAppSinkCallbacks* callbacks, gpointer data, GDestroyNotify notify) {
  using Setter = void (*)(GstAppSink*, GstAppSinkCallbacks*, gpointer, GDestroyNotify);
  static const auto library =
      reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "gst_app_sink_set_callbacks"));
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(sendsLock);
    first = noticeOf(appsink) == nullptr;
    auto* notice = new SinkNotice;
    if (callbacks != nullptr) {
      notice->newSample = callbacks->new_sample;
      notice->data = data;
    }
    g_object_set_qdata_full(G_OBJECT(appsink), sinkNoticeQuark(), notice,
                            [](gpointer n) { delete static_cast<SinkNotice*>(n); });
  }
  if (first) {
    // A flush, whoever seeks, empties the sink, maybe of the packet the
    // library was last told of, and drops the packets held beside it.
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(appsink), "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
        [](GstPad*, GstPadProbeInfo* info, gpointer sink) {
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            std::lock_guard<std::mutex> lock(sendsLock);
            if (SinkNotice* notice = noticeOf(GST_APP_SINK(sink))) {
              notice->dropHeld();
              ++notice->unbacked;
            }
          }
          return GST_PAD_PROBE_OK;
        },
        appsink, nullptr);
    gst_object_unref(pad);
  }
  library(appsink, callbacks, data, notify);
}

namespace {

// The last picture the media's pictures' stream sent since the last seek;
// false when none was.
bool shownPicture(GstRTSPMedia* media, gint64* position) {
  const MediaSends* sends = sendsOf(media);
  const gint64 at = sends != nullptr ? sends->shown.load() : -1;
  if (at < 0) return false;
  *position = at;
  return true;
}

// Each appsink of the media's pipeline.
template <typename Visit>
void forEachAppSink(GstRTSPMedia* media, Visit visit) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstObject* pipeline = bin != nullptr ? gst_object_get_parent(GST_OBJECT(bin)) : nullptr;
  if (bin != nullptr) gst_object_unref(bin);
  if (pipeline == nullptr) return;
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    auto* sink = static_cast<GstObject*>(g_value_get_object(&item));
    if (GST_IS_APP_SINK(sink)) visit(GST_APP_SINK(sink));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
  gst_object_unref(pipeline);
}

// Each appsink of the media with what the library asked it to tell, under
// sendsLock.
template <typename Visit>
void forEachNotice(GstRTSPMedia* media, Visit visit) {
  forEachAppSink(media, [&visit](GstAppSink* sink) {
    if (SinkNotice* notice = noticeOf(sink)) visit(sink, *notice);
  });
}

// The picture the media's pictures' sink prerolled, as a time of the
// span: once a seek has prerolled, the first picture the PLAY sends (its
// answer goes out before the media plays). False when the sink holds none.
bool prerolledPicture(GstRTSPMedia* media, gint64* position) {
  bool found = false;
  forEachAppSink(media, [&](GstAppSink* sink) {
    GstSample* sample = nullptr;
    g_object_get(sink, "last-sample", &sample, nullptr);
    if (sample == nullptr) return;
    GstBufferList* list = gst_sample_get_buffer_list(sample);
    GstBuffer* buffer = list != nullptr && gst_buffer_list_length(list) > 0
                            ? gst_buffer_list_get(list, 0)
                            : gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (isPictures(sample) && buffer != nullptr && segment != nullptr &&
        GST_BUFFER_PTS_IS_VALID(buffer)) {
      const guint64 at =
          gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      if (GST_CLOCK_TIME_IS_VALID(at)) {
        *position = static_cast<gint64>(at);
        found = true;
      }
    }
    gst_sample_unref(sample);
  });
  return found;
}

// The session's packets are held from here on (see MediaSends).
void holdSends(GstRTSPMedia* media) {
  std::lock_guard<std::mutex> lock(sendsLock);
  if (MediaSends* sends = sendsOf(media)) sends->held = true;
}

// A seek: the pictures sent before it no longer say where the media
// stands, and its flush drops the held packets.
void dropSends(GstRTSPMedia* media) {
  std::lock_guard<std::mutex> lock(sendsLock);
  if (MediaSends* sends = sendsOf(media)) sends->shown = -1;
}

// The session plays again, its transports back: the library is told once
// of each sink's held packets, and sends them first, in order.
void releaseSends(GstRTSPMedia* media) {
  struct Notice {
    GstAppSink* sink;
    GstFlowReturn (*newSample)(GstAppSink*, gpointer);
    gpointer data;
  };
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> lock(sendsLock);
    if (MediaSends* sends = sendsOf(media)) sends->held = false;
    forEachNotice(media, [&notices](GstAppSink* sink, SinkNotice& notice) {
      if (!notice.held.empty() && notice.newSample != nullptr) {
        notices.push_back({GST_APP_SINK(gst_object_ref(sink)), notice.newSample, notice.data});
      }
    });
  }
  for (const Notice& n : notices) {
    n.newSample(n.sink, n.data);
    gst_object_unref(n.sink);
  }
}

// Each media's pipeline keeps what its streams send (its pipeline is made
// before the media is configured).
void keepSends(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(bin))) {
    g_object_set_qdata_full(G_OBJECT(pipeline), mediaSendsQuark(), new MediaSends,
                            [](gpointer sends) { delete static_cast<MediaSends*>(sends); });
    gst_object_unref(pipeline);
  }
  gst_object_unref(bin);
}

// The AudioSpecificConfig of AAC-LC at the caps' rate and channel count:
// the payloader needs it as codec_data, which the caps of raw AAC lack.
GstBuffer* aacConfig(int rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  int index = 0;
  while (index < 12 && kRates[index] != rate) ++index;
  const unsigned config =
      (2u << 11) | (static_cast<unsigned>(index) << 7) | (static_cast<unsigned>(channels) << 3);
  const guint8 bytes[2] = {static_cast<guint8>(config >> 8), static_cast<guint8>(config & 0xFF)};
  return gst_buffer_new_memdup(bytes, sizeof bytes);
}

GstPadProbeReturn addCodecData(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  int rate = 0;
  int channels = 0;
  if (!gst_structure_has_name(s, "audio/mpeg") || gst_structure_has_field(s, "codec_data") ||
      !gst_structure_get_int(s, "rate", &rate) ||
      !gst_structure_get_int(s, "channels", &channels)) {
    return GST_PAD_PROBE_OK;
  }
  GstCaps* withConfig = gst_caps_copy(caps);
  GstBuffer* config = aacConfig(rate, channels);
  gst_caps_set_simple(withConfig, "codec_data", GST_TYPE_BUFFER, config, nullptr);
  gst_buffer_unref(config);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(withConfig);
  gst_caps_unref(withConfig);
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

// The sound branch of one media (the bin "dynpay1", a dynamic payloader):
// its payloader's pad becomes the media's second stream unless the audio
// element says "no-audio" at start. Without sound the branch says it has no
// more pads at once, in the element's start: the media thread that starts
// the pipeline then counts it before it looks at the picture's preroll.
// With sound the pad comes at the element's first push, after its start.
struct SoundBranch {
  GstElement* bin = nullptr;  // not owned: lives as long as the media
  GstElement* pay = nullptr;
  bool noAudio = false;  // set in the element's start, before it streams
  bool decided = false;
};

void onNoAudio(GstElement*, gpointer data) {
  auto* sound = static_cast<SoundBranch*>(data);
  sound->noAudio = sound->decided = true;
  gst_element_no_more_pads(sound->bin);
}

GstPadProbeReturn decideSound(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* sound = static_cast<SoundBranch*>(data);
  // Without sound the element's empty buffers go nowhere.
  if (sound->noAudio) return GST_PAD_PROBE_DROP;
  if (!sound->decided) {
    sound->decided = true;
    GstPad* payloaded = gst_element_get_static_pad(sound->pay, "src");
    GstPad* ghost = gst_ghost_pad_new("src", payloaded);
    gst_object_unref(payloaded);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(sound->bin, ghost);
    gst_element_no_more_pads(sound->bin);
  }
  return GST_PAD_PROBE_REMOVE;
}

// Each media's two elements play one producer: the audio element is given
// the video element's producer before either starts.
void shareProducer(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* video = gst_bin_get_by_name(GST_BIN(bin), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(bin), "audio");
  GstElement* branch = gst_bin_get_by_name(GST_BIN(bin), "dynpay1");
  GstElement* pay = gst_bin_get_by_name(GST_BIN(bin), "apay");
  IVRArchiveProducer* producer = create_archive_producer();
  if (video != nullptr && audio != nullptr && branch != nullptr && pay != nullptr &&
      producer != nullptr) {
    g_object_set(video, "pointer-producer", producer, nullptr);  // takes this reference
    producer->zelk_add_ref();
    g_object_set(audio, "pointer-producer", producer, nullptr);  // and this one
    auto* sound = new SoundBranch{branch, pay};
    g_object_set_data_full(G_OBJECT(media), "sound-branch", sound,
                           [](gpointer data) { delete static_cast<SoundBranch*>(data); });
    g_signal_connect(audio, "no-audio", G_CALLBACK(onNoAudio), sound);
    GstPad* pad = gst_element_get_static_pad(audio, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, decideSound, sound, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, addCodecData, nullptr, nullptr);
    gst_object_unref(pad);
  } else if (producer != nullptr) {
    producer->zelk_release();
  }
  for (GstElement* element : {video, audio, branch, pay}) {
    if (element != nullptr) gst_object_unref(element);
  }
  gst_object_unref(bin);
}

// A PLAY whose rate header (Scale, Speed) is given twice: 400 (the library
// would take the first). An empty one never gets here: the library's parser
// drops a header line without a value, so the PLAY is one without it.
GstRTSPStatusCode checkRateHeaders(GstRTSPClient*, GstRTSPContext* context) {
  for (const GstRTSPHeaderField field : {GST_RTSP_HDR_SCALE, GST_RTSP_HDR_SPEED}) {
    gchar* second = nullptr;
    if (gst_rtsp_message_get_header(context->request, field, &second, 1) == GST_RTSP_OK) {
      return GST_RTSP_STS_BAD_REQUEST;
    }
  }
  return GST_RTSP_STS_OK;
}

// A rate the producer cannot play (zelk_speed_playable, the elements' own
// rule: 1/4 to 32 either way): 503 before the library seeks. The elements
// would refuse the seek, and the library would then put the media into its
// error state, where every later PLAY of the session gets 503 and a PAUSE
// 455.
GstRTSPStatusCode checkRate(double rate) {
  return zelk_speed_playable(rate) ? GST_RTSP_STS_OK : GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

// Where the media stands, as the library reads it before a seek that names
// no start: the earliest position of its streams (their sinks'); false
// when no stream can say.
bool mediaPosition(GstRTSPMedia* media, gint64* position) {
  bool known = false;
  for (guint i = 0, n = gst_rtsp_media_n_streams(media); i < n; ++i) {
    GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
    gint64 at = -1;
    if (stream == nullptr || !gst_rtsp_stream_is_complete(stream) ||
        !gst_rtsp_stream_query_position(stream, &at) || at < 0) {
      continue;
    }
    *position = known ? std::min(*position, at) : at;
    known = true;
  }
  return known;
}

// A Range the archive cannot play: 457. A clock= range (the library would
// seek to its time counted from 1900, past every span); a range the library
// cannot turn into times; and one whose end comes before its start, or at
// it, in the direction of play, in any unit the library parses (npt=3-1 or
// smpte=0:00:03-0:00:01 forward, npt=1-3 backward: the elements would
// refuse a segment turned inside out and the library then put the media
// into its error state; npt=2-2 plays nothing, and the library waited its
// 20 s preparation limit for a first picture). A reverse play asked from
// the span's start (npt=0-) has nothing to play either. A range without a
// start (npt=-2, or npt=now-2) is checked once adjustPlayMode has given it
// the viewer's position as its start; where nothing can tell that yet, it
// goes to the library.
GstRTSPStatusCode checkRange(const GstRTSPTimeRange* range, double rate) {
  if (range == nullptr) return GST_RTSP_STS_OK;
  if (range->unit == GST_RTSP_RANGE_CLOCK) return GST_RTSP_STS_INVALID_RANGE;
  if (range->min.type == GST_RTSP_TIME_END) return GST_RTSP_STS_OK;
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  if (!gst_rtsp_range_get_times(range, &start, &end)) return GST_RTSP_STS_INVALID_RANGE;
  if (rate < 0 && start == 0) return GST_RTSP_STS_INVALID_RANGE;
  if (!GST_CLOCK_TIME_IS_VALID(start) || !GST_CLOCK_TIME_IS_VALID(end)) return GST_RTSP_STS_OK;
  return (rate > 0 ? end <= start : end >= start) ? GST_RTSP_STS_INVALID_RANGE : GST_RTSP_STS_OK;
}

// The rate the media's streams play at (0 while none sends: before a
// SETUP): false when a stream has none to tell (no segment yet, or none
// since the flush of a seek) or when they differ, as they do while a seek
// reaches one stream after the other. gst_rtsp_media_get_rates asserts in
// both states, and the assertion ends the server with every client's
// stream.
bool playingRate(GstRTSPMedia* media, double* rate) {
  *rate = 0;
  bool found = false;
  for (guint i = 0, n = gst_rtsp_media_n_streams(media); i < n; ++i) {
    GstRTSPStream* stream = gst_rtsp_media_get_stream(media, i);
    if (stream == nullptr || !gst_rtsp_stream_is_complete(stream) ||
        !gst_rtsp_stream_is_sender(stream)) {
      continue;
    }
    double streamRate = 0;
    double applied = 0;
    if (!gst_rtsp_stream_get_rates(stream, &streamRate, &applied)) return false;
    if (found && streamRate != *rate) return false;
    *rate = streamRate;
    found = true;
  }
  return true;
}

// The host's media: the library's, that takes its pipeline as prerolled
// only when it is. The library counts a seek as done at the first
// ASYNC_DONE it handles once the seek began, and its bus thread handles
// messages late: on a loaded machine the ASYNC_DONE of the pause before
// (a PAUSE, or the pause of a playing session before its next PLAY) came
// in after the seek's flush, and the library read the rates of streams
// whose segment the flush had taken away; its assertion then ended the
// server with every client's stream. Such an ASYNC_DONE is passed on only
// while the pipeline stands prerolled (no state change under way, as a
// flush leaves one) and every stream can tell the rate it plays; the
// seek's own comes after.
struct HostMedia {
  GstRTSPMedia parent;
};
struct HostMediaClass {
  GstRTSPMediaClass parent;
};
G_DEFINE_TYPE(HostMedia, host_media, GST_TYPE_RTSP_MEDIA)

gboolean handlePipelineMessage(GstRTSPMedia* media, GstMessage* message) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE &&
      GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
    double rate = 0;
    if (gst_element_get_state(GST_ELEMENT(GST_MESSAGE_SRC(message)), nullptr, nullptr, 0) !=
            GST_STATE_CHANGE_SUCCESS ||
        !playingRate(media, &rate)) {
      return TRUE;
    }
  }
  return GST_RTSP_MEDIA_CLASS(host_media_parent_class)->handle_message(media, message);
}

void host_media_class_init(HostMediaClass* klass) {
  GST_RTSP_MEDIA_CLASS(klass)->handle_message = handlePipelineMessage;
}
void host_media_init(HostMedia*) {}

// A PAUSE of a playing session holds its media's packets and pauses its
// pipeline first. The library takes the session's transports away and
// pauses the pipeline after, so what the sinks rendered in between, and
// what they held that its sending thread pulled after, went to no client,
// and the elements push no frame twice: on a loaded machine a picture or
// sound frame was lost for good. Held, the packets the library pulls are
// kept beside the sinks, and paused, the sinks hold what reaches them; both
// go out when the session plays again (releaseSends).
GstRTSPStatusCode holdStreams(GstRTSPClient*, GstRTSPContext* context) {
  GstRTSPSessionMedia* sessmedia = context->sessmedia;
  if (sessmedia == nullptr ||
      gst_rtsp_session_media_get_rtsp_state(sessmedia) != GST_RTSP_STATE_PLAYING) {
    return GST_RTSP_STS_OK;
  }
  holdSends(gst_rtsp_session_media_get_media(sessmedia));
  GstElement* element = gst_rtsp_media_get_element(gst_rtsp_session_media_get_media(sessmedia));
  if (element == nullptr) return GST_RTSP_STS_OK;
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(element))) {
    gst_element_set_state(GST_ELEMENT(pipeline), GST_STATE_PAUSED);
    gst_object_unref(pipeline);
  }
  gst_object_unref(element);
  return GST_RTSP_STS_OK;
}

// The host's RTSP client: the library's, with its later PLAYs of a session
// mended.
//  - A PLAY at a rate other than 1, or at 1 after another rate, seeks
//    from where the viewer stands (the last picture sent, viewerPosition)
//    when it names no start or "now", as a range without a start (npt=-2)
//    does. The library seeks at every rate but 1, from the earliest
//    position of the streams (with sound a resume at the same fast rate
//    went back seconds, or forward again going back), and at 1 not at all
//    (a PLAY at 1 after a reverse one went on backwards). So does every
//    PLAY whose media cannot tell its rate (playingRate).
//  - A PLAY whose range names a start seeks there, also where the media
//    stands already (the library seeks only when the position changes): a
//    PLAY from the span's start at once after one from there got every
//    picture but the first, which had left before its answer.
//  - A session still playing (also one that played to its end: its media
//    stays PLAYING) is paused first, as a PAUSE does: the new PLAY's first
//    packets then leave after its answer, from the RTP-Info it gives,
//    never before it.
//  - A PAUSE, and that pause, hold the session's packets (holdStreams,
//    holdSends) until the session plays again (releaseSends): nothing
//    rendered meanwhile is lost.
//  - Rates (checkRate) and ranges (checkRange) it cannot play are refused,
//    and rate headers given twice (checkRateHeaders), before anything of
//    the session changes; so is a PLAY without a start that has nothing to
//    play from where the viewer stands (457: backwards from the span's
//    start, forwards once the pictures played to its end), after the pause
//    above. Each refusal leaves the media as the library can seek it, so
//    the session's next valid PLAY plays.
struct HostClient {
  GstRTSPClient parent;
};
struct HostClientClass {
  GstRTSPClientClass parent;
};
G_DEFINE_TYPE(HostClient, host_client, GST_TYPE_RTSP_CLIENT)

// Where the viewer stands: the last picture the media's pictures' stream
// sent (shownPicture), or, before any was sent, where the media stands as
// the library reads it (mediaPosition); false when neither can tell.
bool viewerPosition(GstRTSPMedia* media, gint64* position) {
  return shownPicture(media, position) || mediaPosition(media, position);
}

// Whether the media's pictures have played to the span's end (the end of
// the stream leaves the pictures' stream there): a forward play from there
// has nothing to play.
bool playedToEnd(GstRTSPMedia* media) {
  GstRTSPStream* pictures = gst_rtsp_media_get_stream(media, 0);
  gint64 at = -1;
  if (pictures == nullptr || !gst_rtsp_stream_query_position(pictures, &at) || at < 0) {
    return false;
  }
  gchar* text = gst_rtsp_media_get_range_string(media, FALSE, GST_RTSP_RANGE_NPT);
  GstRTSPTimeRange* span = nullptr;
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  const bool known = text != nullptr && gst_rtsp_range_parse(text, &span) == GST_RTSP_OK &&
                     gst_rtsp_range_get_times(span, &start, &end) && GST_CLOCK_TIME_IS_VALID(end);
  if (span != nullptr) gst_rtsp_range_free(span);
  g_free(text);
  return known && end > 0 && static_cast<GstClockTime>(at) >= end;
}

// `at` as a range bound, in seconds: half a millisecond later, so that the
// library's turning it back into a time (truncating) gives the same
// millisecond, the scale of the pictures' time stamps, and the seek lands
// on the picture itself.
double rangeSeconds(gint64 at) {
  return at <= 0 ? 0 : static_cast<double>(at + GST_MSECOND / 2) / GST_SECOND;
}

GstRTSPStatusCode adjustPlayMode(GstRTSPClient*, GstRTSPContext* context, GstRTSPTimeRange** range,
                                 GstSeekFlags* flags, gdouble* rate, GstClockTime*, gboolean*) {
  // A range from now to a time (npt=now-2) starts where the viewer stands,
  // as one without a start (npt=-2) does, and is checked and seeked as that
  // one. The library seeks it with no start at all: a forward play went on
  // from where it stood past the range's end, and one ending before where
  // it stood was not refused.
  if (*range != nullptr && (*range)->min.type == GST_RTSP_TIME_NOW &&
      (*range)->max.type != GST_RTSP_TIME_END) {
    (*range)->min.type = GST_RTSP_TIME_END;
  }
  GstRTSPStatusCode valid = checkRate(*rate);
  if (valid == GST_RTSP_STS_OK) valid = checkRange(*range, *rate);
  if (valid != GST_RTSP_STS_OK) return valid;
  if (gst_rtsp_session_media_get_rtsp_state(context->sessmedia) == GST_RTSP_STATE_PLAYING) {
    holdSends(context->media);
    gst_rtsp_session_media_set_state(context->sessmedia, GST_STATE_PAUSED);
    gst_rtsp_session_media_set_rtsp_state(context->sessmedia, GST_RTSP_STATE_READY);
    // A paused media counts as suspended: the PLAY took it out of that
    // before it came here, and seeks only in a media that is not.
    if (!gst_rtsp_media_unsuspend(context->media)) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  // A PLAY without a start goes on where the viewer stands: backwards from
  // the span's start, or forwards from its end once the pictures played to
  // it, it has nothing to play (457). A forward one was answered 200 and
  // neither sent a picture nor ended its streams.
  const bool fromViewer = *range == nullptr || (*range)->min.type == GST_RTSP_TIME_NOW ||
                          (*range)->min.type == GST_RTSP_TIME_END;
  gint64 viewer = -1;
  const bool known = viewerPosition(context->media, &viewer);
  if (fromViewer && (*rate > 0 ? playedToEnd(context->media) : known && viewer <= 0)) {
    return GST_RTSP_STS_INVALID_RANGE;
  }
  double current = 0;
  // The library seeks at every rate but 1, also at the rate the media
  // plays at, and from the earliest position of the streams (with sound,
  // seconds behind the pictures after a fast play, or ahead of them going
  // back); at 1 only when the rate changes.
  const bool seeks = !playingRate(context->media, &current) || *rate != current || *rate != 1.0;
  if (seeks && (*range == nullptr || (*range)->min.type == GST_RTSP_TIME_NOW)) {
    // Such a PLAY seeks from the viewer's picture on, as a range without a
    // start does.
    if (*range != nullptr) gst_rtsp_range_free(*range);
    *range = nullptr;
    if (known) {
      *range = g_new0(GstRTSPTimeRange, 1);
      (*range)->unit = GST_RTSP_RANGE_NPT;
      (*range)->min.type = GST_RTSP_TIME_END;
      (*range)->max.type = GST_RTSP_TIME_END;
    }
  }
  if (fromViewer && (seeks || *range != nullptr)) {
    // From the key frame of the viewer's picture (at or before it, or at or
    // after it where only key frames play), as a range's start plays, and
    // the answer names it: an accurate start would send the pictures
    // before it all at that one time.
    *flags = static_cast<GstSeekFlags>((*flags & ~GST_SEEK_FLAG_ACCURATE) | GST_SEEK_FLAG_KEY_UNIT);
  }
  if (*range != nullptr && (*range)->min.type == GST_RTSP_TIME_END && known) {
    (*range)->min.type = GST_RTSP_TIME_SECONDS;
    (*range)->min.seconds = rangeSeconds(viewer);
    // npt=-1 once the viewer stands past 1 s ends before it starts.
    valid = checkRange(*range, *rate);
    if (valid != GST_RTSP_STS_OK) return valid;
  }
  // Every PLAY but one at 1 after one at 1 from where it stands seeks, and
  // its flush drops the packets held over a pause.
  if (seeks || (*range != nullptr && (*range)->min.type != GST_RTSP_TIME_NOW)) {
    *flags = static_cast<GstSeekFlags>(*flags | GST_SEEK_FLAG_FLUSH);
    dropSends(context->media);
  }
  return GST_RTSP_STS_OK;
}

// A time of the span in npt seconds, to the millisecond of the pictures'
// time stamps (a reverse play's segment ends a nanosecond after its first
// picture, and one from the viewer's picture half a millisecond after it:
// rangeSeconds).
double npt(gint64 at) { return static_cast<double>(at / GST_MSECOND) / 1000; }

// The answer's Range says what the PLAY plays, in its direction: from the
// picture it starts with (the one the pictures' sink prerolled, or else
// that stream's position: the key frame at or before the asked start, or
// at or after it where only key frames play) to where it ends (that
// stream's stop: the range's end, or the span's edge going forward or
// back). The library answers from the earliest position of all streams
// and, going back, from where play ends: a sound frame starts before the
// key frame (npt=0.96-4 for npt=1-), and Scale: -1 with npt=3.5-1 was
// answered npt=1-1, where the pictures of 3, 2 and 1 s play (npt=3-1). The
// position alone was no better going back after an earlier play: a sink
// that played before reckons it from the clock and the segment once a
// flush took its last picture, npt=3.5-0 for npt=3.5- where play starts at
// 3 s.
GstRTSPStatusCode answerPlayedRange(GstRTSPClient*, GstRTSPContext* context) {
  gchar* asked = nullptr;
  if (gst_rtsp_message_get_header(context->response, GST_RTSP_HDR_RANGE, &asked, 0) !=
      GST_RTSP_OK) {
    return GST_RTSP_STS_OK;  // the library says nothing of the range: nor do we
  }
  GstRTSPStream* pictures = gst_rtsp_media_get_stream(context->media, 0);
  gint64 start = -1;
  if (pictures == nullptr ||
      (!prerolledPicture(context->media, &start) &&
       (!gst_rtsp_stream_query_position(pictures, &start) || start < 0))) {
    return GST_RTSP_STS_OK;
  }
  GstRTSPTimeRange played{};
  played.unit = GST_RTSP_RANGE_NPT;
  played.min.type = GST_RTSP_TIME_SECONDS;
  played.min.seconds = npt(start);
  gint64 stop = -1;
  if (gst_rtsp_stream_query_stop(pictures, &stop) && stop >= 0) {
    played.max.type = GST_RTSP_TIME_SECONDS;
    played.max.seconds = npt(stop);
  } else {
    played.max.type = GST_RTSP_TIME_END;
  }
  gst_rtsp_message_remove_header(context->response, GST_RTSP_HDR_RANGE, -1);
  gst_rtsp_message_take_header(context->response, GST_RTSP_HDR_RANGE,
                               gst_rtsp_range_to_string(&played));
  return GST_RTSP_STS_OK;
}

void host_client_class_init(HostClientClass* klass) {
  GstRTSPClientClass* client = GST_RTSP_CLIENT_CLASS(klass);
  client->adjust_play_mode = adjustPlayMode;
  client->adjust_play_response = answerPlayedRange;
  client->pre_play_request = checkRateHeaders;
  client->pre_pause_request = holdStreams;
  // Called once the PLAY's answer went out and its session plays.
  client->play_request = [](GstRTSPClient*, GstRTSPContext* context) {
    releaseSends(context->media);
  };
}
void host_client_init(HostClient*) {}

// The host's server: the library's, whose clients are HostClients set up as
// the library sets up its own.
struct HostServer {
  GstRTSPServer parent;
};
struct HostServerClass {
  GstRTSPServerClass parent;
};
G_DEFINE_TYPE(HostServer, host_server, GST_TYPE_RTSP_SERVER)

GstRTSPClient* createClient(GstRTSPServer* server) {
  auto* client = static_cast<GstRTSPClient*>(g_object_new(host_client_get_type(), nullptr));
  GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(server);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  GstRTSPAuth* auth = gst_rtsp_server_get_auth(server);
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_client_set_session_pool(client, sessions);
  gst_rtsp_client_set_mount_points(client, mounts);
  gst_rtsp_client_set_content_length_limit(client,
                                           gst_rtsp_server_get_content_length_limit(server));
  gst_rtsp_client_set_auth(client, auth);
  gst_rtsp_client_set_thread_pool(client, threads);
  for (gpointer object : {static_cast<gpointer>(sessions), static_cast<gpointer>(mounts),
                          static_cast<gpointer>(auth), static_cast<gpointer>(threads)}) {
    if (object != nullptr) g_object_unref(object);
  }
  return client;
}

void host_server_class_init(HostServerClass* klass) {
  GST_RTSP_SERVER_CLASS(klass)->create_client = createClient;
}
void host_server_init(HostServer*) {}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::string json;
  std::string urlFile;
  std::string times;
  std::vector<std::string> mountPaths;
  bool withAudio = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--json") json = argv[i + 1];
    else if (option == "--url-file") urlFile = argv[i + 1];
    else if (option == "--time-start") times += std::string(" time-start=") + argv[i + 1];
    else if (option == "--time-end") times += std::string(" time-end=") + argv[i + 1];
    else if (option == "--mount") mountPaths.push_back(argv[i + 1]);
    else if (option == "--audio")
      withAudio = std::strcmp(argv[i + 1], "1") == 0;
    else {
      std::fprintf(stderr, "rtsp_server: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (json.empty()) {
    std::fprintf(stderr, "usage: rtsp_server --json FILE [--url-file PATH]\n");
    return 2;
  }
  if (mountPaths.empty()) mountPaths.push_back("/archive");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto* server = static_cast<GstRTSPServer*>(g_object_new(host_server_get_type(), nullptr));
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, "0");
  // Each client on a thread of its own from the library's pool (by default
  // every client shares one): a request that waits for its media (a PLAY
  // prepares until its first picture) never holds another client's.
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(pool, -1);
  g_object_unref(pool);
  // Made before any client's thread reads a request: GLib's C locale. The
  // library's parser takes a request's CSeq (and a Content-Length) as bad
  // when errno is set after its g_ascii_strtoll, and GLib makes that locale
  // at the function's first call in the process; a thread that waited for
  // another thread's making of it came back with errno set by the wait
  // (EAGAIN), and its client got 400 Bad Request to its first request.
  g_ascii_strtoll("0", nullptr, 10);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string properties = " ip-address=127.0.0.1 json=" + quoted(json) + times;
  std::string launch = "( vrarchive name=video" + properties +
                       " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1";
  if (withAudio) {
    launch += " ( name=dynpay1 vrarchive_audio name=audio" + properties +
              " ! rtpmp4gpay name=apay pt=97 )";
    g_signal_connect(factory, "media-configure", G_CALLBACK(shareProducer), nullptr);
  }
  launch += " )";
  g_signal_connect(factory, "media-configure", G_CALLBACK(keepSends), nullptr);
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  gst_rtsp_media_factory_set_media_gtype(factory, host_media_get_type());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (const std::string& path : mountPaths) {
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(),
                                      GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
  }
  g_object_unref(factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rtsp_server: cannot listen\n");
    return 1;
  }
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server)) +
      mountPaths.front();
  if (!urlFile.empty()) {
    const std::string temp = urlFile + ".tmp";
    std::ofstream(temp) << url << "\n";
    std::rename(temp.c_str(), urlFile.c_str());
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
