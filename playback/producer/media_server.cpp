#include "playback/producer/media_server.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

#include "platform/text.h"
#include "playback/avi/avi_layout.h"
#include "playback/avi/iavibox.h"
#include "playback/producer/producer_log.h"
#include "playback/producer/whole_number.h"

namespace producer {

namespace {

constexpr uint32_t kBeforeFirst = 0xFFFFFFFFu;

int32_t codecOfFourCC(uint32_t fourcc) {
  switch (fourcc) {
    case avi::kCodecMjpg: return video::jpeg;
    case avi::kCodecMpg4: return video::mpeg;
    case avi::kCodecH264: return video::h264;
    case avi::kCodecHevc: return video::h265;
    default: return video::none;
  }
}

bool negative(double v) { return std::signbit(v); }

// Sound figures a camera records: anything else in a header is damage, and
// time stamps computed from it would be nonsense.
bool cameraSound(const media_client::AudioInfo& sound) {
  constexpr int kLowestRate = 1000;
  constexpr int kHighestRate = 192000;
  constexpr int kMostChannels = 8;
  return sound.sampling_frequency >= kLowestRate && sound.sampling_frequency <= kHighestRate &&
         sound.channel_quantity >= 1 && sound.channel_quantity <= kMostChannels;
}

// Why the reader refused a file, for the log: what the file system says,
// else that the file is not a recording the reader can play.
std::string whyUnopened(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return "no recorded frames or an unreadable layout";
}

}  // namespace

MediaServer::MediaServer() : reader_(GetAvi()) {
  if (reader_ == nullptr) throw std::runtime_error("Init AVI reader failed");
  description_.audio.codec = audio::none;
}

MediaServer::~MediaServer() { reader_->Destroy(); }

int MediaServer::set_media_server(const char* address, int port) {
  if (address == nullptr) throw std::invalid_argument("invalid ms ip");
  address_ = address;
  port_ = port;
  return port;
}

int MediaServer::open(const std::string& utf8Path) {
  std::string reason;
  if (open_) {
    reason = "File is already open";
  } else {
    description_ = media_client::Result{};
    description_.audio.codec = audio::none;
    const std::wstring path = platform::utf8ToWide(utf8Path);
    if (!reader_->OpenVideoFile(path.c_str())) {
      reason = "Open AVI failed: " + utf8Path + ": " + whyUnopened(utf8Path);
    } else {
      path_ = utf8Path;
      describe();
      open_ = true;
      position_ = 0;
      audioPosition_ = 0;
      return 0;
    }
  }
  PLOG(1, "MediaServer::open fails, reason is %s", reason.c_str());
  reader_->Close();
  open_ = false;
  return -1;
}

void MediaServer::describe() {
  media_client::Result& d = description_;
  uint8_t* extra = nullptr;
  int extraSize = 0;
  if (reader_->ReadExtraData(&extra, &extraSize) && extra != nullptr && extraSize > 0) {
    d.video.codec_data.assign(extra, extra + extraSize);
  }
  FreeBuffer(extra);
  d.video.codec = codecOfFourCC(reader_->GetVideoCodec());
  d.video.fps = static_cast<double>(reader_->GetRate()) / 1000.0;
  d.video.frame_quantity = static_cast<uint32_t>(reader_->GetVideoFrameCount());
  d.video.width = reader_->GetWidth();
  d.video.height = reader_->GetHeight();
  d.video.gop = reader_->GetGopLength();
  keyFrameCount_ = static_cast<uint32_t>(reader_->GetKeyFrameCount());
  if (keyFrameCount_ != 0) averageGop_ = d.video.frame_quantity / keyFrameCount_;
  if (averageGop_ == 0) averageGop_ = static_cast<uint32_t>(std::max(0, d.video.gop));
  d.audio.codec = reader_->GetAudioType();
  if (d.audio.codec != audio::none) {
    d.audio.channel_quantity = reader_->GetChannels();
    d.audio.bits_per_sample = reader_->GetBitsPerSample();
    d.audio.frame_quantity = static_cast<uint32_t>(reader_->GetAudioFrameCount());
    d.audio.sampling_frequency = reader_->GetSampleRate();
    if (!cameraSound(d.audio)) {
      PLOG(2,
           "Sound of %s (%d Hz, %d channels) is no format a camera records: played without sound",
           path_.c_str(), d.audio.sampling_frequency, d.audio.channel_quantity);
      d.audio = media_client::AudioInfo{};
      d.audio.codec = audio::none;
    }
  }
  // Whole seconds of pictures; a recording shorter than a second (a camera
  // restart, a file cut by a power loss) spans its pictures to the
  // millisecond, so that it can be sought like any other.
  int64_t milliseconds = 0;
  if (d.video.fps > 0 && d.video.frame_quantity != 0) {
    milliseconds = 1000 * whole_number<int64_t>(d.video.frame_quantity / d.video.fps);
    if (milliseconds == 0) {
      milliseconds = whole_number<int64_t>(d.video.frame_quantity * 1000.0 / d.video.fps);
    }
  }
  d.video.duration = boost::posix_time::milliseconds(milliseconds);
  d.audio.duration = d.video.duration;
}

bool MediaServer::close() {
  if (!open_) {
    PLOG(2, "Close file: it isn't opened");
    return false;
  }
  open_ = false;
  try {
    reader_->Close();
  } catch (const std::exception& e) {
    PLOG(1, "MediaServer::close: %s", e.what());
    return false;
  }
  return true;
}

bool MediaServer::pause() {
  if (!open_) PLOG(2, "MediaServer::pause: file isn't open");
  return open_;
}

int checked_media_type(int current, int type) {
  static const char* const kNames[] = {"only video", "only audio", "all"};
  if (type < only_video || type > all_media) {
    PLOG(2, "zelk_set_media_type: unsupported media type: %d", type);
    return current;
  }
  PLOG(3, "Set media type: %s", kNames[type - 1]);
  return type;
}

int MediaServer::zelk_set_media_type(int type) {
  mediaType_ = checked_media_type(mediaType_, type);
  return mediaType_;
}

bool MediaServer::set_required_type_frames() {
  if (mediaType_ >= only_video && mediaType_ <= all_media) return true;
  PLOG(2, "set_required_type_frames: unsupported media type: %d", mediaType_);
  return false;
}

double MediaServer::millisecondsPerFrame() const {
  const uint32_t n = description_.video.frame_quantity;
  if (n == 0) return 0.0;
  return static_cast<double>(description_.video.duration.total_milliseconds()) / n;
}

double MediaServer::millisecondsPerAudioFrame() const {
  const media_client::AudioInfo& a = description_.audio;
  // An AAC frame holds 1024 samples; other codecs have no fixed frame
  // length, so their frames share the file's length evenly.
  if (a.codec == audio::aac && a.sampling_frequency > 0) return 1024000.0 / a.sampling_frequency;
  if (a.frame_quantity == 0) return 0.0;
  return static_cast<double>(description_.video.duration.total_milliseconds()) / a.frame_quantity;
}

void MediaServer::alignAudioToVideo() {
  const double perAudio = millisecondsPerAudioFrame();
  if (perAudio <= 0) {
    audioPosition_ = 0;
    return;
  }
  const double videoTime = position_ * millisecondsPerFrame();
  // The audio frame sounding at that picture, so that sound starts with it.
  audioPosition_ = whole_number<uint32_t>(videoTime / perAudio + 1e-9);
}

double MediaServer::next_audio_time() const {
  if (description_.audio.codec == audio::none ||
      audioPosition_ >= description_.audio.frame_quantity) {
    return -1;
  }
  return audioPosition_ * millisecondsPerAudioFrame();
}

std::optional<source_frame> MediaServer::read_next_audio() {
  const double time = next_audio_time();
  if (time < 0) return std::nullopt;
  uint8_t* data = nullptr;
  unsigned size = 0;
  if (!reader_->GetAudioFrame(static_cast<int>(audioPosition_), &data, &size) || data == nullptr ||
      size == 0) {
    FreeBuffer(data);
    PLOG(2, "Sound frame %u of %s cannot be read: skipped", audioPosition_, path_.c_str());
    ++audioPosition_;
    return std::nullopt;
  }
  source_frame frame;
  frame.time = whole_number<int64_t>(time);
  frame.index = audioPosition_++;
  frame.data.assign(data, data + size);
  FreeBuffer(data);
  frame.kind = 2;
  return frame;
}

void MediaServer::seek_to_ms(uint32_t milliseconds) {
  const uint32_t n = description_.video.frame_quantity;
  if (n == 0) {
    position_ = 0;
    audioPosition_ =
        whole_number<uint32_t>(milliseconds / std::max(1.0, millisecondsPerAudioFrame()));
    return;
  }
  const int64_t duration = description_.video.duration.total_milliseconds();
  const int64_t t = std::min<int64_t>(milliseconds, duration);
  const double perFrame = static_cast<double>(duration) / n;
  const double position = perFrame > 0 ? static_cast<double>(t) / perFrame : 0;
  position_ = std::min(whole_number<uint32_t>(position), n - 1);
  alignAudioToVideo();
}

void MediaServer::seek_to_key_frame_ms(uint32_t milliseconds) {
  seek_to_ms(milliseconds);
  if (description_.video.frame_quantity != 0) {
    position_ = keyFrameAtOrBefore(position_);
    alignAudioToVideo();
  }
}

void MediaServer::seek_to_frame_from_ms(uint32_t milliseconds) {
  seek_to_ms(milliseconds);
  const uint32_t n = description_.video.frame_quantity;
  // The frame holding that time, unless it starts before it (times are
  // those read_next gives).
  if (n != 0 && whole_number<int64_t>(position_ * millisecondsPerFrame()) < milliseconds) {
    ++position_;  // n past the last frame: nothing left of the file
    alignAudioToVideo();
  }
}

uint32_t MediaServer::keyFrameAfter(uint32_t p) const {
  const int next = reader_->SeekNextKeyFrame(static_cast<int>(p));
  return std::max(static_cast<uint32_t>(std::max(next, 0)), p + 1);
}

uint32_t MediaServer::keyFrameAtOrBefore(uint32_t p) const {
  const int at = reader_->SeekNearestKeyFrame(static_cast<int>(p));
  return std::min(static_cast<uint32_t>(std::max(at, 0)), p);
}

// Every pass that does not give a frame moves the position by at least one
// frame in the direction of play (keyFrameAfter, keyFrameAtOrBefore and the
// step back say so by construction), so a file whose index or header is
// damaged ends the loop within its frame count.
//
// Above speed 4 the position stands where the next key frame to hand out is
// looked for: where a seek put it, at frame 0 of a file just opened, or on
// the key frame after the one handed out last. A frame there that is no key
// frame (a seek inside a GOP, a file that starts with another frame, a
// speed raised in the middle of a GOP) moves it on to the next key frame.
std::optional<source_frame> MediaServer::read_next() {
  const bool reverse = speed_ < 0;
  const bool keyFramesOnly = !reverse && speed_ > kFastestEveryPicture;
  const uint32_t n = description_.video.frame_quantity;
  uint8_t* data = nullptr;
  unsigned size = 0;
  int key = 0;
  for (;;) {
    if ((!reverse && position_ >= n) || (reverse && position_ == kBeforeFirst)) {
      PLOG(1, "index out of range: %u", position_);
      return std::nullopt;
    }
    if (reverse) position_ = keyFrameAtOrBefore(position_);
    if (reader_->GetVideoFrame(static_cast<int>(position_), &data, &size, &key)) {
      if (size != 0 && (!keyFramesOnly || key == 1)) break;
      FreeBuffer(data);
      data = nullptr;
      if (size != 0) {  // no key frame: not one to give at this speed
        position_ = keyFrameAfter(position_);
        continue;
      }
    }
    // A picture that cannot be read, or an empty one: the pictures go on
    // from the next key frame in the direction of play, so that none is
    // decoded against a missing reference.
    PLOG(2, "Picture %u of %s cannot be read: going on from the next key frame", position_,
         path_.c_str());
    if (reverse) {
      --position_;  // before the first frame: kBeforeFirst, the end
    } else {
      position_ = keyFrameAfter(position_);
    }
  }
  source_frame frame;
  frame.time = whole_number<int64_t>(position_ * millisecondsPerFrame());
  frame.index = position_;
  frame.data = std::move(spare_);
  frame.data.assign(data, data + size);
  FreeBuffer(data);
  frame.kind = key == 1 ? 1 : key == 0 ? 0 : -1;
  position_ = reverse ? position_ - 1 : keyFramesOnly ? keyFrameAfter(position_) : position_ + 1;
  return frame;
}

std::optional<source_frame> MediaServer::read_next_key_frame() {
  if (mediaType_ != only_video && mediaType_ != all_media) return std::nullopt;
  std::optional<source_frame> frame;
  do {
    frame = read_next();
  } while (frame && frame->kind != 1);
  return frame;
}

bool MediaServer::set_speed(double speed) {
  if (negative(speed) != negative(speed_)) {
    PLOG(2, "Change play direction");
    PLOG(3, "Pause %s", "");
  }
  if (!(speed >= -32 && speed <= 32)) {  // also NaN
    char text[128];
    std::snprintf(text, sizeof text, "Incorrect speed value %f", speed);
    PLOG(1, "ArchiveProducer::set_speed: %s", text);
    return false;
  }
  const double magnitude = std::fabs(speed);
  const double msSpeed = magnitude < 1    ? 1
                         : speed < 0      ? -1
                         : magnitude <= 4 ? magnitude
                                          : (magnitude - 8) / 6 + 8;
  PLOG(3, "Set speed: %.2f (ms speed = %.2f)", speed, msSpeed);
  speed_ = speed;
  return true;
}

}  // namespace producer
