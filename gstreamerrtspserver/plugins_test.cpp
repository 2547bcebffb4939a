// The two archive source plug-ins in real GStreamer pipelines, loaded by
// file name from the build's plug-in folder.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "gstreamerrtspserver/media_server_plugin/framerate_fraction.h"
#include "playback/producer/producer_api.h"
#include "tests/recordings/recording_fixture.h"
#include "tests/support/media_samples.h"

using test_support::TempDir;

namespace {

std::string pluginDir() { return std::string(std::getenv("VELMO_BUILD_DIR")) + "/lib/gstreamer-1.0"; }

// Two recordings of 4 s (100 frames, a key frame a second) at 10:00:00 and
// 10:00:06 local time, and their description.
class PluginsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("GST_PLUGIN_PATH", pluginDir().c_str(), 1);
    dir_ = new TempDir;
    ::setenv("GST_REGISTRY_1_0", dir_->file("registry.bin").c_str(), 1);
    gst_init(nullptr, nullptr);
    recordings::RecordingOptions options;
    options.seconds = 4;
    for (const char* name : {"a.avi", "b.avi"}) recordings::makeRecording(dir_->file(name), options);
    json_ = R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)"
            R"({"begin": "2021-03-04T10:00:00", "end": "2021-03-04T10:00:04", "file": ")" +
            dir_->file("a.avi") +
            R"("}, {"begin": "2021-03-04T10:00:06", "end": "2021-03-04T10:00:10", "file": ")" +
            dir_->file("b.avi") +
            R"("}], "from": "2021-03-04T10:00:00", "to": "2021-03-04T10:00:10"}})";
  }
  static void TearDownTestSuite() { delete dir_; }

  // vrarchive (with the description) ! rest ! appsink name=sink
  GstElement* pipeline(const std::string& rest, const std::string& element = "vrarchive") {
    GError* error = nullptr;
    const std::string description = element + " name=src ip-address=127.0.0.1 ! " + rest +
                                    (rest.empty() ? "" : " ! ") + "appsink name=sink sync=false";
    GstElement* p = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
    g_object_set(src, "json", json_.c_str(), nullptr);
    gst_object_unref(src);
    return p;
  }

  struct Pulled {
    std::vector<GstClockTime> pts;
    std::vector<bool> delta;
    std::vector<bool> discont;
    std::vector<gsize> sizes;
    GstSegment firstSegment{};  // of the first buffer
    bool eos = false;
  };
  // A video element ("video", its sink "sink") and an audio element
  // ("audio", its sink "asink", with `audioSinkOptions`) playing one
  // producer over `json`; noAudio counts the audio element's "no-audio".
  // Null, with a test failure, when the pipeline cannot be made.
  static GstElement* sharedProducerPipeline(const std::string& json, int* noAudio,
                                            const std::string& audioSinkOptions = "") {
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(
        ("vrarchive name=video ip-address=127.0.0.1 ! appsink name=sink sync=false "
         "vrarchive_audio name=audio ip-address=127.0.0.1 ! appsink name=asink sync=false " +
         audioSinkOptions)
            .c_str(),
        &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      if (p != nullptr) gst_object_unref(p);
      return nullptr;
    }
    IVRArchiveProducer* producer = create_archive_producer();
    producer->zelk_add_ref();  // one for each element
    for (const char* name : {"video", "audio"}) {
      GstElement* element = gst_bin_get_by_name(GST_BIN(p), name);
      g_object_set(element, "json", json.c_str(), "pointer-producer", producer, nullptr);
      gst_object_unref(element);
    }
    GstElement* audio = gst_bin_get_by_name(GST_BIN(p), "audio");
    g_signal_connect(audio, "no-audio", G_CALLBACK(+[](GstElement*, int* n) { ++*n; }), noAudio);
    gst_object_unref(audio);
    return p;
  }

  // The description of a span of 2-second recordings, one a letter of
  // `parts`: S2.avi (with sound) or N2.avi (without), made by the caller.
  static std::string twoSecondSpan(const std::string& parts) {
    std::string ranges;
    for (size_t i = 0; i < parts.size(); ++i) {
      char times[128];
      std::snprintf(times, sizeof times,
                    R"({"begin": "2021-03-04T10:00:%02d", "end": "2021-03-04T10:00:%02d", )",
                    static_cast<int>(2 * i), static_cast<int>(2 * i + 2));
      ranges += std::string(i ? ", " : "") + times + R"("file": ")" +
                dir_->file(std::string(1, parts[i]) + "2.avi") + R"("})";
    }
    char span[128];
    std::snprintf(span, sizeof span,
                  R"("from": "2021-03-04T10:00:00", "to": "2021-03-04T10:00:%02d"}})",
                  static_cast<int>(2 * parts.size()));
    return R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)" + ranges + "], " + span;
  }

  static Pulled pullAll(GstElement* p, size_t limit = 100000, const char* sinkName = "sink") {
    Pulled out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), sinkName);
    while (out.pts.size() < limit) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
      if (sample == nullptr) {
        out.eos = gst_app_sink_is_eos(GST_APP_SINK(sink));
        break;
      }
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      out.pts.push_back(GST_BUFFER_PTS(buffer));
      out.delta.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
      out.discont.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
      out.sizes.push_back(gst_buffer_get_size(buffer));
      if (out.pts.size() == 1) out.firstSegment = *gst_sample_get_segment(sample);
      gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    return out;
  }

  // A raw pipeline played to its end (all 200 frames), ready for seeks;
  // `events` (when given) watches its sink from the start.
  struct Events;
  GstElement* playedToTheEnd(Events* events = nullptr) {
    GstElement* p = pipeline("");
    if (events != nullptr) watchEvents(p, events);
    EXPECT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(pullAll(p).pts.size(), 200u);
    return p;
  }

  // The segments and the end of stream that reach the sink since the last
  // flush.
  struct Events {
    std::mutex lock;
    std::vector<GstSegment> segments;
    bool eos = false;
  };
  static void watchEvents(GstElement* p, Events* events) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                     GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* e = static_cast<Events*>(data);
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          std::lock_guard<std::mutex> hold(e->lock);
          if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
            e->segments.clear();
            e->eos = false;
          } else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            e->segments.push_back(*segment);
          } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
            e->eos = true;
          }
          return GST_PAD_PROBE_OK;
        },
        events, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
  }

  static TempDir* dir_;
  static std::string json_;
};
TempDir* PluginsTest::dir_;
std::string PluginsTest::json_;

TEST_F(PluginsTest, InspectFindsBothExportingEntryPointsOnly) {
  for (const std::string name : {"vrarchive", "vrarchive_audio"}) {
    SCOPED_TRACE(name);
    int status = -1;
    const std::string out = test_support::runCommand(
        "GST_PLUGIN_PATH=" + pluginDir() + " gst-inspect-1.0 " + name + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Src plugin for getting"), std::string::npos);
    std::istringstream symbols(test_support::runCommand(
        "nm -D --defined-only " + pluginDir() + "/libgst" + name + ".so | awk '{print $3}'"));
    std::set<std::string> names;
    for (std::string line; std::getline(symbols, line);) {
      if (!line.empty()) names.insert(line);
    }
    EXPECT_EQ(names, (std::set<std::string>{"gst_plugin_" + name + "_get_desc",
                                            "gst_plugin_" + name + "_register"}));
  }
}

TEST_F(PluginsTest, DecodesEveryFrameToEosWithANewSegmentAfterTheGap) {
  GstElement* p = pipeline("h264parse ! avdec_h264");
  ASSERT_EQ(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);
  const Pulled decoded = pullAll(p);
  EXPECT_TRUE(decoded.eos);
  EXPECT_EQ(decoded.pts.size(), 200u);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);

  p = pipeline("");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const Pulled raw = pullAll(p);
  EXPECT_TRUE(raw.eos);
  // 200 frames; each file's codec data goes out with its first key frame,
  // so that no buffer shares a time stamp with the next one.
  ASSERT_EQ(raw.pts.size(), 200u);
  for (size_t i = 0; i < raw.pts.size(); ++i) {
    const GstClockTime expected = (i < 100 ? 0 : 6 * GST_SECOND) + (i % 100) * 40 * GST_MSECOND;
    ASSERT_EQ(raw.pts[i], expected) << i;
  }
  EXPECT_FALSE(raw.delta[0]);  // a key frame carries no flags
  EXPECT_TRUE(raw.delta[1]);
  EXPECT_TRUE(raw.discont[100]);  // b's first frame after the gap
  EXPECT_FALSE(raw.discont[99]);
  EXPECT_EQ(raw.sizes[0], raw.sizes[100]);  // the same codec data and key frame
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// Flushing seeks in a playing pipeline, one after another, each played to
// the end of the stream. A seek lands on the key frame at or before its
// target; a key-unit seek's segment starts there.
TEST_F(PluginsTest, SeeksPlayFromTheKeyFrameOfTheTargetToTheEnd) {
  struct Case {
    const char* name;
    double seconds;
    bool keyUnit;
    GstClockTime first;  // NONE: no frame
    size_t frames;
    GstClockTime segmentStart;
  };
  const GstClockTime s = GST_SECOND;
  const Case cases[] = {
      {"inside", 2.5, false, 2 * s, 50 + 100, 2500 * GST_MSECOND},
      {"inside, key unit", 2.5, true, 2 * s, 50 + 100, 2 * s},
      {"last second", 9.5, false, 9 * s, 25, 9500 * GST_MSECOND},
      {"last second, key unit", 9.04, true, 9 * s, 25, 9 * s},
      {"at the end", 10, false, GST_CLOCK_TIME_NONE, 0, 10 * s},
      {"past the end", 12, false, GST_CLOCK_TIME_NONE, 0, 10 * s},
      {"then back", 1, false, 1 * s, 75 + 100, 1 * s},
      {"in the gap", 5, false, 6 * s, 100, 6 * s},
  };
  Events events;
  GstElement* p = playedToTheEnd(&events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flags =
        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | (c.keyUnit ? GST_SEEK_FLAG_KEY_UNIT : 0));
    ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, flags,
                                        static_cast<gint64>(c.seconds * GST_SECOND)));
    const Pulled after = pullAll(p);
    EXPECT_TRUE(after.eos);
    ASSERT_EQ(after.pts.size(), c.frames);
    std::lock_guard<std::mutex> hold(events.lock);
    EXPECT_TRUE(events.eos);
    ASSERT_FALSE(events.segments.empty());  // the stream ends with a segment
    if (c.frames != 0) {
      EXPECT_EQ(after.pts[0], c.first);
      EXPECT_FALSE(after.delta[0]);
      EXPECT_EQ(after.firstSegment.start, c.segmentStart);
    } else {
      EXPECT_EQ(events.segments.back().start, c.segmentStart);
    }
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// Flushing seeks in a paused pipeline, each to where the element stands
// (the time stamp of the picture it made last, the one the sink holds) or
// elsewhere: each flush drops that picture, and the sink's next one is the
// target's key frame again. (A seek to where the element stood went on
// with the picture after it: at the span's start the first picture was
// lost.)
TEST_F(PluginsTest, ASeekToWhereTheElementStandsPlaysTheTargetAgain) {
  GstElement* p = pipeline("");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  for (const int second : {0, 0, 2, 2, 1}) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                        static_cast<gint64>(second * GST_SECOND)));
    ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(sample)),
              static_cast<GstClockTime>(second) * GST_SECOND);
    gst_sample_unref(sample);
  }
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// Three recordings of 4 s with gaps of 2 s: a 16 s span. After each gap the
// segment starts at the next recording and running time goes on without the
// gap; every buffer's stream time is its place in the span.
TEST_F(PluginsTest, SegmentsAfterGapsKeepStreamTimeOnTheSpan) {
  const std::string json =
      R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)"
      R"({"begin": "2021-03-04T10:00:00", "end": "2021-03-04T10:00:04", "file": ")" +
      dir_->file("a.avi") +
      R"("}, {"begin": "2021-03-04T10:00:06", "end": "2021-03-04T10:00:10", "file": ")" +
      dir_->file("b.avi") +
      R"("}, {"begin": "2021-03-04T10:00:12", "end": "2021-03-04T10:00:16", "file": ")" +
      dir_->file("a.avi") + R"("}], "from": "2021-03-04T10:00:00", "to": "2021-03-04T10:00:16"}})";
  GstElement* p = pipeline("");
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  g_object_set(src, "json", json.c_str(), nullptr);
  gst_object_unref(src);
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  const GstClockTime ms = GST_MSECOND;
  struct Expected {
    GstClockTime start, base;
  };
  const Expected segments[] = {{0, 0}, {6000 * ms, 3960 * ms}, {12000 * ms, 7920 * ms}};
  GstClockTime lastRunning = 0;
  size_t count = 0;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    const GstSegment* segment = gst_sample_get_segment(sample);
    const size_t file = count / 100;
    SCOPED_TRACE(count);
    EXPECT_EQ(pts, file * 6000 * ms + (count % 100) * 40 * ms);
    ASSERT_LT(file, 3u);
    EXPECT_EQ(segment->start, segments[file].start);
    EXPECT_EQ(segment->time, segments[file].start);
    EXPECT_EQ(segment->base, segments[file].base);
    EXPECT_EQ(gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts), pts);
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    EXPECT_GE(running, lastRunning);
    lastRunning = running;
    gst_sample_unref(sample);
    ++count;
  }
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(lastRunning, 11880 * ms);  // 12 s of frames, the gaps left out
  gst_object_unref(sink);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// A negative rate plays the key frames going back to the span's begin, one
// per second of recording at the rate's pace, then ends the stream; a
// forward seek then plays forwards again. A reverse seek whose stop is a
// key frame's time starts with that key frame (the segment ends just
// after it: a sink clips a buffer at its stop).
TEST_F(PluginsTest, NegativeRatePlaysKeyFramesBackToTheBegin) {
  GstElement* p = playedToTheEnd();
  const auto flush = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH);
  ASSERT_TRUE(gst_element_seek(p, -16.0, GST_FORMAT_TIME, flush, GST_SEEK_TYPE_SET, 0,
                               GST_SEEK_TYPE_SET, 10 * GST_SECOND));
  const Pulled back = pullAll(p);
  EXPECT_TRUE(back.eos);
  const GstClockTime s = GST_SECOND;
  EXPECT_EQ(back.pts, (std::vector<GstClockTime>{9 * s, 8 * s, 7 * s, 6 * s, 3 * s, 2 * s, s, 0}));
  for (bool delta : back.delta) EXPECT_FALSE(delta);
  EXPECT_TRUE(back.discont[4]);  // a's last key frame after the gap

  ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, flush, 7 * GST_SECOND));
  const Pulled forward = pullAll(p);
  ASSERT_EQ(forward.pts.size(), 75u);
  EXPECT_EQ(forward.pts[0], 7 * s);
  EXPECT_EQ(forward.pts[1], 7 * s + 40 * GST_MSECOND);

  ASSERT_TRUE(gst_element_seek(p, -16.0, GST_FORMAT_TIME, flush, GST_SEEK_TYPE_SET, 0,
                               GST_SEEK_TYPE_SET, 7 * GST_SECOND));
  const Pulled fromKeyFrame = pullAll(p);
  EXPECT_TRUE(fromKeyFrame.eos);
  EXPECT_EQ(fromKeyFrame.pts, (std::vector<GstClockTime>{7 * s, 6 * s, 3 * s, 2 * s, s, 0}));
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// At rate -1 the producer waits a second between key frames: a query, a
// flushing seek and the way to NULL do not wait for it.
TEST_F(PluginsTest, QueriesAndStateChangesDoNotWaitForTheReversePace) {
  GstElement* p = playedToTheEnd();
  const auto flush = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH);
  using Clock = std::chrono::steady_clock;
  const int64_t boundMs = 400;  // the pace is 1 s
  for (const char* step : {"query", "seek", "null"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(gst_element_seek(p, -1.0, GST_FORMAT_TIME, flush, GST_SEEK_TYPE_SET, 0,
                                 GST_SEEK_TYPE_SET, 10 * GST_SECOND));
    ASSERT_EQ(pullAll(p, 2).pts.size(), 2u);  // the second came after a paced wait
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the next wait
    const auto start = Clock::now();
    if (std::string(step) == "query") {
      gint64 duration = 0;
      EXPECT_TRUE(gst_element_query_duration(p, GST_FORMAT_TIME, &duration));
      EXPECT_EQ(duration, static_cast<gint64>(10 * GST_SECOND));
    } else if (std::string(step) == "seek") {
      EXPECT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, flush, 0));
    } else {
      EXPECT_EQ(gst_element_set_state(p, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              boundMs);
  }
  gst_object_unref(p);
}

// The element owns the one producer reference it is handed (or creates):
// stop gives it back, and so does finalize after a start that failed.
TEST_F(PluginsTest, ProducerReferenceGoesBackAtStopAndFinalize) {
  // References held by others than the test: the element's, if any.
  auto othersHold = [](IVRArchiveProducer* producer) {
    const int32_t count = producer->zelk_add_ref() - 1;
    producer->zelk_release();
    return count - 1;  // less the test's own
  };
  struct Case {
    const char* name;
    bool handedIn;
    bool withAddress;
    bool restart;  // with the address set, after the failed start
  };
  for (const Case& c :
       {Case{"handed in", true, true, false}, Case{"handed in, no address", true, false, false},
        Case{"created, no address", false, false, false},
        Case{"created, no address, started again", false, false, true}}) {
    SCOPED_TRACE(c.name);
    GstElement* element = gst_element_factory_make("vrarchive", nullptr);
    ASSERT_NE(element, nullptr);
    g_object_set(element, "json", json_.c_str(), nullptr);
    if (c.withAddress) g_object_set(element, "ip-address", "127.0.0.1", nullptr);
    IVRArchiveProducer* producer = nullptr;
    if (c.handedIn) {
      producer = create_archive_producer();
      producer->zelk_add_ref();  // the test's own
      g_object_set(element, "pointer-producer", producer, nullptr);
    }
    const GstStateChangeReturn started = gst_element_set_state(element, GST_STATE_PAUSED);
    EXPECT_EQ(started == GST_STATE_CHANGE_FAILURE, !c.withAddress);
    if (!c.handedIn) {
      gpointer kept = nullptr;
      g_object_get(element, "pointer-producer", &kept, nullptr);
      ASSERT_NE(kept, nullptr);  // the producer the failed start created stays
      producer = static_cast<IVRArchiveProducer*>(kept);
      producer->zelk_add_ref();
    }
    EXPECT_EQ(othersHold(producer), 1);
    gst_element_set_state(element, GST_STATE_NULL);
    EXPECT_EQ(othersHold(producer), c.withAddress ? 0 : 1);
    if (c.restart) {
      g_object_set(element, "ip-address", "127.0.0.1", "json", json_.c_str(), nullptr);
      EXPECT_NE(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
      EXPECT_EQ(othersHold(producer), 1);
      gst_element_set_state(element, GST_STATE_NULL);
      EXPECT_EQ(othersHold(producer), 0);
    }
    gst_object_unref(element);
    EXPECT_EQ(othersHold(producer), 0);
    EXPECT_EQ(producer->zelk_release(), 0);
  }
}

// A video and an audio element on one producer over a recording with AAC
// sound (4 s, 100 pictures, 64 ms audio frames): each gets every frame of
// its own kind in order, and a seek of the pipeline moves both.
TEST_F(PluginsTest, SharedProducerGivesEachElementEveryFrameOfItsKind) {
  recordings::RecordingOptions options;
  options.seconds = 4;
  options.audio_rate = 16000;
  const recordings::RecordingFacts facts = recordings::makeRecording(dir_->file("s.avi"), options);
  ASSERT_EQ(facts.video_frames, 100u);
  ASSERT_EQ(facts.audio_frames, 63u);  // 0 to 3968 ms
  const std::string json =
      R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)"
      R"({"begin": "2021-03-04T10:00:00", "end": "2021-03-04T10:00:04", "file": ")" +
      dir_->file("s.avi") + R"("}], "from": "2021-03-04T10:00:00", "to": "2021-03-04T10:00:04"}})";
  int noAudio = 0;
  GstElement* p = sharedProducerPipeline(json, &noAudio);
  ASSERT_NE(p, nullptr);
  auto pullAudio = [&] { return pullAll(p, 100000, "asink"); };
  auto expectEvery = [](const Pulled& got, size_t first, size_t count, GstClockTime step) {
    ASSERT_EQ(got.pts.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(got.pts[i], (first + i) * step) << "buffer " << i;
    }
  };
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  {
    SCOPED_TRACE("from the start");
    const Pulled video = pullAll(p);
    const Pulled sound = pullAudio();
    EXPECT_TRUE(video.eos);
    EXPECT_TRUE(sound.eos);
    expectEvery(video, 0, 100, 40 * GST_MSECOND);
    expectEvery(sound, 0, 63, 64 * GST_MSECOND);
  }
  {
    SCOPED_TRACE("after a seek to 2.5 s");
    ASSERT_TRUE(
        gst_element_seek_simple(p, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 2500 * GST_MSECOND));
    const Pulled video = pullAll(p);
    const Pulled sound = pullAudio();
    // From the key frame at 2 s, and the sound from the audio frame playing
    // then (1984 ms).
    expectEvery(video, 50, 50, 40 * GST_MSECOND);
    expectEvery(sound, 31, 63 - 31, 64 * GST_MSECOND);
  }
  EXPECT_EQ(noAudio, 0);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// A video and an audio element on one producer over spans mixing 2-second
// recordings with sound (S) and without (N): the video element gets every
// picture; the audio element every sound frame, a gap over each recording
// without sound, until its end, and one of no length at the stream's end. When the first recording has no
// sound the audio element says "no-audio" and the pictures still all come.
TEST_F(PluginsTest, SharedProducerOverRecordingsWithAndWithoutSound) {
  recordings::RecordingOptions options;
  options.seconds = 2;
  options.audio_rate = 16000;
  ASSERT_EQ(recordings::makeRecording(dir_->file("S2.avi"), options).audio_frames, 32u);
  options.audio_rate = 0;
  recordings::makeRecording(dir_->file("N2.avi"), options);
  struct Case {
    const char* parts;
    std::vector<GstClockTime> gapEnds;  // ms
  };
  for (const Case& c : {Case{"SNS", {4000, 6000}}, Case{"SNNS", {4000, 6000, 8000}}, Case{"NS", {}}}) {
    SCOPED_TRACE(c.parts);
    const bool noAudioExpected = c.parts[0] == 'N';
    const size_t count = std::strlen(c.parts);
    const std::string json = twoSecondSpan(c.parts);
    int noAudio = 0;
    GstElement* p = sharedProducerPipeline(json, &noAudio, "max-buffers=1000");
    ASSERT_NE(p, nullptr);
    struct Gaps {
      std::mutex lock;
      std::vector<GstClockTime> ends;
    } gaps;
    GstElement* asink = gst_bin_get_by_name(GST_BIN(p), "asink");
    GstPad* pad = gst_element_get_static_pad(asink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
          if (GST_EVENT_TYPE(event) == GST_EVENT_GAP) {
            GstClockTime at = 0, duration = 0;
            gst_event_parse_gap(event, &at, &duration);
            auto* g = static_cast<Gaps*>(data);
            std::lock_guard<std::mutex> hold(g->lock);
            g->ends.push_back((at + duration) / GST_MSECOND);
          }
          return GST_PAD_PROBE_OK;
        },
        &gaps, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const Pulled video = pullAll(p);
    EXPECT_TRUE(video.eos);
    ASSERT_EQ(video.pts.size(), 50 * count);
    for (size_t i = 0; i < video.pts.size(); ++i) {
      ASSERT_EQ(video.pts[i], i * 40 * GST_MSECOND) << "picture " << i;
    }
    EXPECT_EQ(noAudio, noAudioExpected ? 1 : 0);
    if (!noAudioExpected) {
      const Pulled sound = pullAll(p, 100000, "asink");
      EXPECT_TRUE(sound.eos);
      std::vector<GstClockTime> want;
      for (size_t i = 0; i < count; ++i) {
        for (int n = 0; c.parts[i] == 'S' && n < 32; ++n) {
          want.push_back((i * 2000 + n * 64) * GST_MSECOND);
        }
      }
      EXPECT_EQ(sound.pts, want);
      std::lock_guard<std::mutex> hold(gaps.lock);
      EXPECT_EQ(gaps.ends, c.gapEnds);
    }
    gst_object_unref(asink);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
}

// Reverse play at rate -8 with both elements on one producer, over four
// 2-second recordings with sound: the video element gets the key frames
// going back, one every 25 x 40 ms / 8 = 125 ms, while the audio element,
// which cannot play sound backwards, ends its stream without pausing the
// producer that the video element owns.
TEST_F(PluginsTest, SharedAudioElementInReverseLeavesThePicturesPace) {
  recordings::RecordingOptions options;
  options.seconds = 2;
  options.audio_rate = 16000;
  recordings::makeRecording(dir_->file("S2.avi"), options);
  int noAudio = 0;
  GstElement* p = sharedProducerPipeline(twoSecondSpan("SSSS"), &noAudio, "max-buffers=1000");
  ASSERT_NE(p, nullptr);
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(pullAll(p).pts.size(), 200u);
  pullAll(p, 100000, "asink");
  ASSERT_TRUE(gst_element_seek(p, -8.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 0,
                               GST_SEEK_TYPE_SET, 8 * GST_SECOND));
  const Pulled first = pullAll(p, 1);
  const auto start = std::chrono::steady_clock::now();
  const Pulled rest = pullAll(p);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(pullAll(p, 100000, "asink").eos);
  std::vector<GstClockTime> pts = first.pts;
  pts.insert(pts.end(), rest.pts.begin(), rest.pts.end());
  const GstClockTime s = GST_SECOND;
  EXPECT_EQ(pts, (std::vector<GstClockTime>{7 * s, 6 * s, 5 * s, 4 * s, 3 * s, 2 * s, s, 0}));
  // Six paced waits after the second key frame (the first two after a seek
  // go out at once); the test may take the first from its sink late by up
  // to one of them.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 5 * 125);
  EXPECT_EQ(noAudio, 0);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

TEST_F(PluginsTest, SeeksLandOnKeyFramesAndCapsCarryTheFrameRate) {
  GstElement* p = pipeline("");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  GstPad* pad = gst_element_get_static_pad(src, "src");
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  gchar* text = gst_caps_to_string(caps);
  EXPECT_NE(std::string(text).find("framerate=(fraction)25/1"), std::string::npos) << text;
  g_free(text);
  gst_caps_unref(caps);
  gint64 duration = 0;
  EXPECT_TRUE(gst_element_query_duration(p, GST_FORMAT_TIME, &duration));
  EXPECT_EQ(duration, static_cast<gint64>(10 * GST_SECOND));

  ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME,
                                      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH), 2500 * GST_MSECOND));
  gst_element_set_state(p, GST_STATE_PLAYING);
  const Pulled after = pullAll(p, 3);
  ASSERT_EQ(after.pts.size(), 3u);
  EXPECT_EQ(after.pts[0], 2 * GST_SECOND);  // the key frame at or before it
  EXPECT_FALSE(after.delta[0]);
  EXPECT_EQ(after.pts[1], 2 * GST_SECOND + 40 * GST_MSECOND);

  ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME,
                                      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH), 7 * GST_SECOND));
  const Pulled second = pullAll(p, 1);
  ASSERT_EQ(second.pts.size(), 1u);
  EXPECT_EQ(second.pts[0], 7 * GST_SECOND);
  EXPECT_FALSE(second.delta[0]);
  gst_object_unref(pad);
  gst_object_unref(src);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

TEST_F(PluginsTest, NoAudioSignalsAndGivesPacedEmptyBuffers) {
  GstElement* p = pipeline("", "vrarchive_audio");
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  int signalled = 0;
  g_signal_connect(src, "no-audio", G_CALLBACK(+[](GstElement*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &signalled);
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto start = std::chrono::steady_clock::now();
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  for (int i = 0; i < 5; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), 0u);
    gst_sample_unref(sample);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(signalled, 1);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(p);
}

TEST_F(PluginsTest, DescriptionParsedOnceIntoSharedCache) {
  ::setenv("TZ", "<+01>-1", 1);  // one hour east of UTC
  ::tzset();
  GstElement* p = pipeline("");
  ASSERT_NE(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  guint64 start = 0;
  guint64 end = 0;
  g_object_get(src, "time-start", &start, "time-end", &end, nullptr);
  EXPECT_EQ(start, 1614848400u);  // 10:00:00 local is 09:00:00 UTC
  EXPECT_EQ(end, 1614848410u);
  archive_cache* cache = get_archive_cache();
  {
    std::shared_lock<std::shared_mutex> hold(cache->lock);
    ASSERT_EQ(cache->entries.count(json_), 1u);
    EXPECT_EQ(cache->entries.at(json_).info.ranges.size(), 2u);
  }
  gst_element_set_state(p, GST_STATE_NULL);  // stop purges only idle entries
  {
    std::shared_lock<std::shared_mutex> hold(cache->lock);
    EXPECT_EQ(cache->entries.count(json_), 1u);
  }
  gst_object_unref(src);
  gst_object_unref(p);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(FramerateFraction, BestFractionBelow2048) {
  struct Case {
    double rate;
    int numerator, denominator;
  };
  for (const Case& c : {Case{25.0, 25, 1}, Case{29.97, 2997, 100}, Case{30000.0 / 1001, 30000, 1001},
                        Case{12.5, 25, 2}, Case{0, 0, 1}, Case{-25, -25, 1}}) {
    SCOPED_TRACE(c.rate);
    int n = 0, d = 0;
    framerate_to_fraction(c.rate, &n, &d);
    EXPECT_EQ(n, c.numerator);
    EXPECT_EQ(d, c.denominator);
  }
}

}  // namespace
