// MediaServer: the player's source of frames. Opens one recorded AVI file at
// a time through an AviBox reader, describes it as a media_client::Result and
// hands out its video frames forwards, backwards (key frames only) or, above
// speed 4, key frames only, and its audio frames forwards with time stamps
// on the video's time scale. It keeps a media server's name and address but
// reads local files only.
//
// Thread-safety: none of its own; the player calls it from one thread at a
// time. The reader locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export_server/media_types/media_info.h"

class IAviBox;

namespace producer {

struct source_frame {
  std::vector<uint8_t> data;
  int64_t time = 0;  // milliseconds from the file's start
  int kind = 0;      // 1 key frame, 0 plain frame, -1 other (codec data), 2 audio
  uint32_t index = 0;  // in the file's video index, or its audio index for audio
};

enum media_type_t : int { only_video = 1, only_audio = 2, all_media = 3 };

// The fastest speed at which every picture is read; above it, going
// forward, the key frames only.
constexpr double kFastestEveryPicture = 4;

// The media type a zelk_set_media_type call leaves (logged): `type` when it
// is one of the three, else `current`, unchanged.
int checked_media_type(int current, int type);

class MediaServer {
 public:
  // Throws std::runtime_error "Init AVI reader failed" without a reader.
  MediaServer();
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Throws std::invalid_argument "invalid ms ip" for a null address.
  int set_media_server(const char* address, int port);
  // 0 opened, -1 failed (logged; no file is open afterwards).
  int open(const std::string& utf8Path);
  bool close();
  bool pause();
  int zelk_set_media_type(int type);
  bool set_required_type_frames();
  void seek_to_ms(uint32_t milliseconds);
  // As seek_to_ms, then back to the key frame at or before that frame, so
  // that the picture of the asked time is among those read.
  void seek_to_key_frame_ms(uint32_t milliseconds);
  // To the first frame whose time is at or after that one (past the last
  // frame: the end of the file). Above speed 4 reading goes on from there to
  // the key frame at or after it.
  void seek_to_frame_from_ms(uint32_t milliseconds);
  // The next picture in the direction of play: every one up to speed 4, the
  // key frames going back, and above speed 4 the key frames going forward,
  // from the one the position stands on (each once). A picture that cannot
  // be read, or an empty one, is logged and passed over, with the frames up
  // to the next key frame in the direction of play.
  std::optional<source_frame> read_next();
  std::optional<source_frame> read_next_key_frame();
  // The next audio frame (kind 2), forwards only; nothing at the end of the
  // file's audio or when it has none, and nothing for a frame that cannot
  // be read or is empty (logged), which it passes over. Seeks and opening move it with
  // the video: to the audio frame that sounds at the next video frame.
  std::optional<source_frame> read_next_audio();
  // Time of the next audio frame in ms from the file's start; -1 when none.
  double next_audio_time() const;
  // -32..32; false (speed kept) outside.
  bool set_speed(double speed);
  // Gives back a frame's storage for the next read to fill.
  void recycle(std::vector<uint8_t>&& storage) { spare_ = std::move(storage); }

  const media_client::Result& description() const { return description_; }
  uint32_t average_gop() const { return averageGop_; }
  double speed() const { return speed_; }
  bool is_open() const { return open_; }
  int media_type() const { return mediaType_; }
  uint32_t position() const { return position_; }

 private:
  void describe();
  double millisecondsPerFrame() const;
  double millisecondsPerAudioFrame() const;
  void alignAudioToVideo();
  // The key frame after `p`, at least p + 1 whatever the reader answers.
  uint32_t keyFrameAfter(uint32_t p) const;
  // The key frame at or before `p`, at most p whatever the reader answers.
  uint32_t keyFrameAtOrBefore(uint32_t p) const;

  IAviBox* reader_;
  std::string path_;  // of the open file, for log lines
  std::string address_;
  int port_ = 0;
  media_client::Result description_;
  uint32_t averageGop_ = 0;
  uint32_t keyFrameCount_ = 0;
  int mediaType_ = all_media;
  bool open_ = false;
  double speed_ = 1.0;
  uint32_t position_ = 0;
  uint32_t audioPosition_ = 0;
  std::vector<uint8_t> spare_;
};

}  // namespace producer
