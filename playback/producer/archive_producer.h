// ArchiveProducer: the one implementation of IVRArchiveProducer.
//
// It walks a dynamic time line over the asked span (filled from the records
// provider), opens the recorded file of the current range through its
// MediaServer source and hands out one frame per call, forwards or backwards,
// with speed, reverse pacing, seeks and a pause cache.
//
// Its operations are split by concern: archive_producer.cpp (interface,
// frame delivery and figures), records_query.cpp (time span and records),
// producer_seek.cpp (seek and pause); each kind's reading, opening and
// seeking is its kind_cursor's (kind_cursor.cpp).
//
// Sharing: a video and an audio element may pull from one producer, each
// naming its kind (frame_type on entry). Each kind has its own kind_cursor:
// its own place on the time line, its own reader of that range's file and
// its own position in that file's index of its kind, so a pull or a seek of
// one kind never moves the other and nothing is read on another kind's
// behalf. The audio cursor over a recording without sound answers an empty
// frame stamped with the end of that range: nothing until then. The
// producer coordinates the cursors: the shared time line, the reported
// figures, the speed, and the pictures' pace and pause cache.
//
// Locking: a cursor's lock is held across one pull or seek of its kind
// (zelk_set_time_range takes both at once); lineLock_ guards the members
// below it and is taken inside a cursor's lock, never the other way round.
// Records are loaded (provider and parse) with lineLock_ free, under the
// cursor's lock alone (a new span's query over the whole span under no
// lock), and spliced into the time line under lineLock_ only where the
// asked stretch is still not loaded. pacingLock_ holds only the pictures'
// paced wait, which zelk_pause and zelk_set_pre_paused end from any thread;
// the pause cache locks itself, innermost. Play, pause, pre-paused, speed
// and close are the owner's (producer_api.h).
// Frame data handed out stays valid until the next pull of the same kind.
// No exception of the records query (bad JSON) leaves the library: the
// operation answers its failure result instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "playback/producer/dynamic_timeline.h"
#include "playback/producer/kind_cursor.h"
#include "playback/producer/media_server.h"
#include "playback/producer/pause_frame_cache.h"
#include "playback/producer/producer_api.h"

namespace producer {

class ArchiveProducer final : public IVRArchiveProducer, private cursor_host {
 public:
  // The payload of a time-line item that carries a record.
  using archive_entry_info = producer::archive_entry_info;

  ArchiveProducer();
  ~ArchiveProducer() override;

  int32_t zelk_add_ref() override;
  int32_t zelk_release() override;
  void zelk_reserved_1(int32_t, int32_t) override {}
  void zelk_set_speed(double speed) override;
  void zelk_reserved_2(int32_t, int32_t) override {}
  void zelk_play(int32_t) override;
  void zelk_pause() override;
  int32_t zelk_do_seek(int64_t offset_ms, bool reverse) override;
  int32_t zelk_close() override;
  void zelk_set_source_files(const zelk_source_file* files, uint32_t count) override;
  bool zelk_get_source_files(zelk_source_file* out, uint32_t* inout_count) override;
  int64_t zelk_get_duration() override;
  int32_t zelk_set_media_server(const char* ip, uint16_t port) override;
  int32_t zelk_get_current_frame_ex(int64_t* pts_ms, const char** data, uint32_t* size,
                                    int32_t* frame_type, bool* key, bool reverse) override;
  bool zelk_get_media_info(zelk_video_info* video, zelk_audio_info* audio) override;
  bool zelk_time_to_offset(int64_t seconds, int64_t* offset_ms) override;
  bool zelk_offset_to_time(int64_t offset_ms, int64_t* seconds) override;
  int32_t zelk_set_media_type(int32_t type) override;
  double zelk_get_speed() override;
  void zelk_set_time_range(int64_t from_s, int64_t to_s) override;
  void zelk_set_json_provider(json_provider_t provider) override;
  void zelk_get_skipped_range(int64_t* begin_ms, int64_t* end_ms) override;
  void zelk_set_pre_paused(bool paused) override;
  json_provider_t zelk_get_json_provider() override;

  // The provider's records in the range, as time-line items with offsets
  // from line_begin. Throws for a description that is not a JSON object or
  // holds bad records. Takes no lock: the time line's query callback answers
  // what it loaded (load_wanted).
  static timeline_items query_records(const json_provider_t& provider, const timeline_range& range,
                                      int64_t line_begin, bool& truncated);

  // As zelk_do_seek, for one kind's cursor alone (frame_type as in
  // zelk_get_current_frame_ex).
  int32_t zelk_do_seek_ex(int64_t offset_ms, bool reverse, int32_t frame_type) override;
  int32_t zelk_open_first_ex(int32_t frame_type) override;

  // For tests (single-threaded).
  dynamic_timeline* timeline() { return timeline_.get(); }
  const pause_frame_cache& pause_cache() const { return pauseCache_; }

 private:
  static constexpr int video_kind = kind_cursor::video_kind;
  static constexpr int audio_kind = kind_cursor::audio_kind;

  // cursor_host, for the cursors.
  std::mutex& line_lock() override { return lineLock_; }
  dynamic_timeline* line() override { return timeline_.get(); }
  void store_file_figures(int kind, const media_client::Result& description,
                          int64_t record_duration_ms) override;
  double speed() override { return zelk_get_speed(); }
  bool load_wanted(std::unique_lock<std::mutex>& line) override;
  pause_frame_cache& picture_pause_cache() override { return pauseCache_; }
  void wait_paced(int64_t nanoseconds) override;

  int kind_of(int32_t frame_type) const;
  void note_pull(int kind);
  bool has_records() const;
  void ensure_audio_figures();
  std::optional<timeline_items> records_at_hand(const timeline_range& range, bool& truncated);

  std::atomic<int32_t> refs_{1};
  std::atomic<int> mediaType_{all_media};
  kind_cursor cursors_[2] = {kind_cursor(video_kind, *this), kind_cursor(audio_kind, *this)};

  // Guards the members below.
  mutable std::mutex lineLock_;
  std::unique_ptr<dynamic_timeline> timeline_;
  json_provider_t provider_;
  // The paths zelk_get_source_files handed out, kept until the end.
  std::set<std::string> sourceFiles_;
  zelk_video_info video_{};
  // Holders of codec data that zelk_get_media_info lent out: kept until the
  // producer's end, however many files follow.
  bool extradataLent_ = false;
  std::vector<IVRMediaBufferController*> lentHolders_;
  zelk_audio_info audio_{};
  bool audioKnown_ = false;  // audio_ holds a recording's figures (codec -1: no sound)
  bool mediaInfoValid_ = false;
  double speed_ = 1.0;
  // Records the time line asked for and had not at hand, and records loaded
  // for it: both empty whenever lineLock_ is free.
  struct records_answer {
    timeline_range range;
    timeline_items items;
    bool truncated;
  };
  std::optional<timeline_range> wanted_;
  std::optional<records_answer> offer_;

  // The pictures' paced wait, which a pause ends.
  std::mutex pacingLock_;
  std::condition_variable pacing_;
  pause_frame_cache pauseCache_;
};

// The C runtime's time-zone offset: UTC minus local standard time, seconds.
int64_t timezone_offset();

}  // namespace producer
