// ArchiveProducer: the one implementation of IVRArchiveProducer.
//
// It walks a dynamic time line over the asked span (filled from the records
// provider), opens the recorded file of the current range through its
// MediaServer source and hands out one frame per call, forwards or backwards,
// with speed, reverse pacing, seeks and a pause cache.
//
// Its operations are split by concern: archive_producer.cpp (interface and
// figures), playback_engine.cpp (frame delivery and opening files),
// records_query.cpp (time span and records), producer_seek.cpp (seek and
// pause).
//
// Sharing: a video and an audio element may pull from one producer, each
// naming its kind on entry (frame_type). Frames are read once, in time order,
// into one queue per kind, so each caller gets every frame of its kind in
// order whatever the pace of the other; a seek moves both.
//
// Thread-safety: pulls, seeks, close and new spans are serialised inside (the
// sharing elements pull on their own threads); the pause cache and
// zelk_set_pre_paused may be used from another thread without waiting for a
// pull. Frame data handed to a thread stays valid until that thread's next
// pull, so two elements sharing one producer do not overwrite each other's
// frame. No
// exception of the records query (bad JSON) leaves the library: the
// operation answers its failure result instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/producer/dynamic_timeline.h"
#include "playback/producer/media_server.h"
#include "playback/producer/pause_frame_cache.h"
#include "playback/producer/producer_api.h"

namespace producer {

class ArchiveProducer final : public IVRArchiveProducer {
 public:
  // The payload of a time-line item that carries a record.
  struct archive_entry_info {
    std::string file;
    int64_t begin = 0;           // local seconds
    int64_t end = 0;             // local seconds
    int64_t range_duration = 0;  // ms, filled when the file is first opened
    int64_t duration = 0;        // ms
    bool valid = true;
    int64_t offset = 0;  // ms from the time line's begin
  };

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

  // The time line's query callback: the provider's records in the range.
  // Throws for a description that is not a JSON object or holds bad records.
  timeline_items query_records(const timeline_range& range, bool& truncated);

  // For tests.
  dynamic_timeline* timeline() { return timeline_.get(); }
  const pause_frame_cache& pause_cache() const { return pauseCache_; }

 private:
  // A frame waiting in a kind's queue.
  struct queued_frame {
    std::vector<uint8_t> bytes;
    int32_t type = 0;
    int64_t pts_ms = 0;
    uint32_t index = 0;
    bool from_file = true;  // false for codec data, which is not cached for a pause
    bool skipped = false;   // the first frame after passing empty ranges
    uint64_t order = 0;     // reading order across the queues
  };
  enum queue_kind : int { video_queue = 0, audio_queue = 1, any_queue = 2 };

  int32_t next_frame(int64_t* pts_ms, const char** data, uint32_t* size, int32_t* frame_type,
                     bool reverse);
  static int queue_of(int32_t kind);
  int32_t read_ahead(int32_t kind, bool reverse);
  int32_t fill_queues(bool reverse);
  int32_t read_audio_only();
  int32_t end_of_file(bool reverse);
  bool deliver_queued(int kind, int64_t* pts_ms, const char** data, uint32_t* size,
                      int32_t* frame_type, int32_t* result);
  void push_frame(int kind, std::vector<uint8_t>&& bytes, int32_t type, int64_t pts_ms,
                  uint32_t index, bool from_file);
  void queue_audio_until(double file_ms);
  bool audio_wanted() const;
  void note_skip();
  void clear_queues();
  int internal_open_file(bool reverse);
  int start_playback(archive_entry_info& record, bool reverse);
  void apply_pending_speed();
  void store_file_figures(const archive_entry_info& record);
  void recalc_timing();
  void pace(double speed);
  timeline_item* skip_empty_ranges(bool reverse);
  void mark_range_empty_and_skip(bool reverse);
  archive_entry_info* current_record();
  int32_t seek(int64_t offset_ms, bool reverse);
  int32_t internal_do_seek(int64_t offset_ms);
  int32_t open_for_seek(bool reverse);
  std::vector<uint8_t>& frame_buffer();
  void reset_timing();

  std::atomic<int32_t> refs_{1};
  std::recursive_mutex pullLock_;
  std::deque<queued_frame> queues_[2];
  bool skipPending_[2] = {false, false};
  uint64_t nextOrder_ = 0;
  bool consumer_[2] = {false, false};  // a caller has asked for this kind
  bool pulledSinceSeek_[2] = {false, false};
  int64_t lastSeekOffset_ = -1;
  bool lastSeekReverse_ = false;
  int32_t lastSeekResult_ = 0;
  bool fileOpen_ = false;
  bool beforeStart_ = false;  // reverse play ran off the first range
  std::unique_ptr<dynamic_timeline> timeline_;
  json_provider_t provider_;
  bool skippedRange_ = false;
  int64_t lastDelivery_ = 0;
  std::mutex pacingLock_;
  std::condition_variable pacing_;
  bool keyFrameNeeded_ = false;
  zelk_video_info video_{};
  zelk_audio_info audio_{};
  bool mediaInfoValid_ = false;
  double msPerFrame_ = 0;
  int64_t lastFrameIndex_ = 0;
  bool pendingSpeedSet_ = false;
  double pendingSpeed_ = 1.0;
  MediaServer source_;
  std::mutex buffersLock_;
  std::map<std::thread::id, std::vector<uint8_t>> frameBuffers_;
  pause_frame_cache pauseCache_;
};

// The C runtime's time-zone offset: UTC minus local standard time, seconds.
int64_t timezone_offset();

}  // namespace producer
