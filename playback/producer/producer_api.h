// The interface of vr_archive_producer, the archive player that the RTSP
// server's source plug-ins drive: the records that cross the library's
// boundary, IVRArchiveProducer with its operations in their fixed slot order,
// the archive cache and the two exports.
//
// Standard-library objects (the records provider, strings, the cache's map)
// cross the boundary: the library and its users share one C++ runtime.
// Errors come back as results; zelk_set_source_files and
// zelk_set_media_server throw std::invalid_argument for a null argument.
//
// Owner and sharer: a producer may be played by two callers, one per kind
// of frame (the video and the audio source element). zelk_play,
// zelk_pause, zelk_set_pre_paused, zelk_set_speed and zelk_close act on
// the whole producer (its pause cache, the pictures' reverse pace, the
// reading speed, the open files): only the caller that owns the producer
// calls them. The other one acts on its own kind alone: it pulls with its
// frame_type and seeks with zelk_do_seek_ex, so it can never pause, speed
// up or close what the owner plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "export_server/archive_record/archive_record.h"

#define PRODUCER_API __attribute__((visibility("default")))

// Holder of a file's codec extradata, reference counted (1 on creation).
class IVRMediaBufferController {
 public:
  // Drops one reference; the holder deletes itself at zero. Answers the count.
  virtual int32_t release() = 0;
  // -2 for no data; else stores a copy, answers 0 and (when out is given)
  // the address of the stored bytes.
  virtual int32_t set(int32_t size, const void* data, const char** out) = 0;
  virtual void get(const char** outData, int32_t* outSize) = 0;
  virtual ~IVRMediaBufferController() = default;
};

struct zelk_video_info {
  int32_t codec;  // always 3 (h264) as reported
  int32_t width;
  int32_t height;
  double fps;
  uint32_t frame_count;
  // Lent, no reference taken: it stays valid (holding that file's codec
  // data) until the producer's last release, whatever files come after.
  IVRMediaBufferController* extradata;
};

struct zelk_audio_info {
  int32_t codec;  // -1: no sound (or no recording known)
  int32_t channels;
  int32_t sampling_frequency;
  uint32_t frame_count;
  int32_t bits_per_sample;
};

struct zelk_source_file {
  const char* file;
  int64_t begin;  // local-time seconds since 1970-01-01
  int64_t end;
};

// (from, to) in UTC seconds -> the archive description text with the
// records under "Records".
using json_provider_t = std::function<std::string(int64_t, int64_t)>;

// Kinds of frame of zelk_get_current_frame_ex (its frame_type).
enum zelk_frame_kind : int32_t { zelk_video_frame = 0, zelk_key_frame = 1, zelk_audio_frame = 2 };

// The speeds the producer plays (a source element's seek rate becomes the
// speed): a magnitude from zelk_slowest_speed to zelk_fastest_speed, in
// either direction. Anything else (NaN, infinities, 1e-300, -33) is refused
// where it comes in, before anything acts on it. The slowest is 1/4: going
// back, the producer hands out one key frame per GOP duration / |speed|, and
// an RTSP client's PLAY is answered once the second key frame is out, so at
// 1/4 a recording with a key frame every 4 s is answered within 16 s, inside
// an RTSP server's 20-s preparation limit.
constexpr double zelk_slowest_speed = 0.25;
constexpr double zelk_fastest_speed = 32;
inline bool zelk_speed_playable(double speed) {
  const double magnitude = speed < 0 ? -speed : speed;
  return magnitude >= zelk_slowest_speed && magnitude <= zelk_fastest_speed;  // false for NaN
}

class IVRArchiveProducer {
 public:
  virtual int32_t zelk_add_ref() = 0;
  virtual int32_t zelk_release() = 0;
  virtual void zelk_reserved_1(int32_t, int32_t) = 0;
  virtual void zelk_set_speed(double speed) = 0;
  virtual void zelk_reserved_2(int32_t, int32_t) = 0;
  virtual void zelk_play(int32_t) = 0;
  virtual void zelk_pause() = 0;
  // Moves the cursors of the media type (1 pictures, 2 sound, 3 both): 0
  // done, 1 nothing playable at or after the target, negative on failure
  // (the pictures' result when both move).
  virtual int32_t zelk_do_seek(int64_t offset_ms, bool reverse) = 0;
  virtual int32_t zelk_close() = 0;
  virtual void zelk_set_source_files(const zelk_source_file* files, uint32_t count) = 0;
  // The time line's items; each file points to the producer's own copy of
  // the item's path, valid until the producer's last release.
  virtual bool zelk_get_source_files(zelk_source_file* out, uint32_t* inout_count) = 0;
  virtual int64_t zelk_get_duration() = 0;
  virtual int32_t zelk_set_media_server(const char* ip, uint16_t port) = 0;
  // One frame: 0 delivered, 2 delivered after passing empty ranges, 1 no
  // further range, -1 failure. On entry *frame_type names the kind the
  // caller takes: zelk_audio_frame the sound, zelk_video_frame or
  // zelk_key_frame the pictures with each recording's codec data, any other
  // value the kind of the media type (sound for 2, else pictures); on return
  // it is the kind delivered. Each kind has its own cursor: a pull moves
  // only its own. A sound pull over a recording without sound delivers an
  // empty frame (data null, size 0) stamped with the end of that
  // recording's range: no sound until then. The data stays valid until the
  // next pull of the same kind, or the producer's end.
  virtual int32_t zelk_get_current_frame_ex(int64_t* pts_ms, const char** data, uint32_t* size,
                                            int32_t* frame_type, bool* key, bool reverse) = 0;
  // The video figures of the pictures' current recording (zeros before the
  // first); the sound figures of the sound cursor's recording, read from
  // the first recording's header on the first call when the media type
  // takes sound. Always true.
  virtual bool zelk_get_media_info(zelk_video_info* video, zelk_audio_info* audio) = 0;
  virtual bool zelk_time_to_offset(int64_t seconds, int64_t* offset_ms) = 0;
  virtual bool zelk_offset_to_time(int64_t offset_ms, int64_t* seconds) = 0;
  virtual int32_t zelk_set_media_type(int32_t type) = 0;
  virtual double zelk_get_speed() = 0;
  virtual void zelk_set_time_range(int64_t from_s, int64_t to_s) = 0;
  virtual void zelk_set_json_provider(json_provider_t provider) = 0;
  virtual void zelk_get_skipped_range(int64_t* begin_ms, int64_t* end_ms) = 0;
  virtual void zelk_set_pre_paused(bool paused) = 0;
  virtual json_provider_t zelk_get_json_provider() = 0;
  virtual ~IVRArchiveProducer() = default;
  // As zelk_do_seek, for the cursor of one kind alone (frame_type as on
  // entry to zelk_get_current_frame_ex): what an element that pulls that
  // kind asks. Added after the destructor: the slots before keep their
  // places.
  virtual int32_t zelk_do_seek_ex(int64_t offset_ms, bool reverse, int32_t frame_type) = 0;
  // Readies the cursor of one kind (frame_type as above) after
  // zelk_set_time_range: it opens the first recording of the span that it
  // can play, passing over those it cannot (each logged with its path and
  // the reason), unless it has one open already. 0 when it has one; 1
  // when the span holds none it can play; -1 when the records cannot be
  // read. Its first pull then goes on as if it had opened the recording
  // itself.
  virtual int32_t zelk_open_first_ex(int32_t frame_type) = 0;
};

struct archive_cache_entry {
  zelk_single_archive_entry_info info;
  std::atomic<uint8_t> busy{0};  // spin lock of the entry
  int64_t last_used = 0;         // steady clock, nanoseconds
};

// The process-wide cache of parsed archive descriptions, keyed by the
// description text exactly as a plug-in got it. The plug-ins look up, insert
// and purge. Locking: a lookup holds `lock` shared and touches the entry's
// last_used under the entry's `busy` flag (lookups of one entry run at
// once); an insert or a purge holds `lock` exclusive, so an entry's info
// never changes and no entry goes while a lookup reads it. The flag is taken
// inside the lock, never the other way round.
struct archive_cache {
  std::shared_mutex lock;
  std::map<std::string, archive_cache_entry> entries;
};

extern "C" {
// A new player (one reference), or null.
PRODUCER_API IVRArchiveProducer* create_archive_producer();
// The library's one cache, created on first use and never destroyed (the
// plug-ins' threads may use it until the process ends); never null.
PRODUCER_API archive_cache* get_archive_cache();
}
