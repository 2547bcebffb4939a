// ArchiveProducer: reference counting, the figures it reports and the
// small interface operations.
#include "playback/producer/archive_producer.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "playback/producer/media_buffer_controller.h"
#include "playback/producer/producer_log.h"

namespace producer {

// Calls tzset first so that ::timezone reflects the current TZ; the value is POSIX's seconds west
// of UTC.
int64_t timezone_offset() {
  ::tzset();
  return static_cast<int64_t>(::timezone);
}

// A codec of -1 marks the sound figures as not yet filled in.
ArchiveProducer::ArchiveProducer() { audio_.codec = -1; }

ArchiveProducer::~ArchiveProducer() = default;

int32_t ArchiveProducer::zelk_add_ref() { return ++refs_; }

int32_t ArchiveProducer::zelk_release() {
  // left is read before delete, so nothing touches the object after it is gone.
  const int32_t left = --refs_;
  if (left == 0) {
    if (video_.extradata != nullptr) video_.extradata->release();
    video_.extradata = nullptr;
    // Holders lent to callers are kept alive until this point, the last release.
    for (IVRMediaBufferController* holder : lentHolders_) holder->release();
    delete this;
  }
  return left;
}

int32_t ArchiveProducer::zelk_close() {
  bool wasOpen = false;
  // close() is called before the ||, so every cursor is closed even after an earlier one reported
  // it was open; the answer is 0 when any was open.
  for (kind_cursor& c : cursors_) wasOpen = c.close() || wasOpen;
  if (wasOpen) return 0;
  PLOG(2, "Close file: it isn't opened");
  return -1;
}

void ArchiveProducer::zelk_set_source_files(const zelk_source_file* files, uint32_t count) {
  PLOG(3, "Set source files");
  // A null list or a count of 0 throws; other input is only logged.
  if (files == nullptr || count == 0) throw std::invalid_argument("");
}

bool ArchiveProducer::zelk_get_source_files(zelk_source_file* out, uint32_t* inout_count) {
  std::lock_guard<std::mutex> hold(lineLock_);
  if (!timeline_ || inout_count == nullptr) return false;
  const timeline_items& items = timeline_->items();
  const uint32_t count = static_cast<uint32_t>(items.size());
  // Two-call protocol: a null out answers the needed count, and a count too small answers false
  // with inout_count unchanged.
  if (out == nullptr) {
    *inout_count = count;
    return true;
  }
  if (*inout_count < count) return false;
  // The paths are the producer's own copies: a pull of either kind may drop
  // a failed range's record from the time line meanwhile.
  zelk_source_file* element = out;
  for (const timeline_item& item : items) {
    // Both bounds are converted from ticks to seconds, dropping any fraction.
    element->begin = item.range.begin / kTicksPerSecond;
    element->end = item.range.end / kTicksPerSecond;
    // Items whose payload is not an archive_entry_info leave that element's file as the caller set
    // it.
    if (const auto* record = boost::any_cast<archive_entry_info>(&item.payload)) {
      element->file = sourceFiles_.insert(record->file).first->c_str();
    }
    ++element;
  }
  *inout_count = count;
  return true;
}

// Under lineLock_: the time line has a range with a record, or may have.
bool ArchiveProducer::has_records() const {
  if (!timeline_) return false;
  const timeline_items& items = timeline_->items();
  // An empty time line has no records, two or more items count as having records, and a single
  // item counts only when its state is record.
  return !items.empty() && (items.size() != 1 || items.front().state == record);
}

int64_t ArchiveProducer::zelk_get_duration() {
  std::lock_guard<std::mutex> hold(lineLock_);
  // The ms figure divides the span by 10000, the same scale the offset conversions and
  // zelk_get_skipped_range use.
  return has_records() ? timeline_->span().length() / 10000 : 0;
}

int32_t ArchiveProducer::zelk_set_media_server(const char* ip, uint16_t port) {
  // A null address throws; otherwise every cursor gets the server and the port is the answer.
  if (ip == nullptr) throw std::invalid_argument("invalid ms ip");
  for (kind_cursor& c : cursors_) c.set_media_server(ip, port);
  return port;
}

// The sound figures come from the first recording's header: the sound
// cursor opens the file it will play first.
void ArchiveProducer::ensure_audio_figures() {
  if (mediaType_ == only_video) return;
  auto known = [this] {
    std::lock_guard<std::mutex> line(lineLock_);
    return audioKnown_ || !timeline_;
  };
  // Known figures never wait for a sound pull in progress.
  if (known()) return;
  // known is checked again by the sound cursor, and it takes lineLock_ itself, so this call must
  // run without lineLock_ held, as zelk_get_media_info does before locking.
  cursors_[audio_kind].open_for_figures(known);
}

bool ArchiveProducer::zelk_get_media_info(zelk_video_info* video, zelk_audio_info* audio) {
  ensure_audio_figures();
  std::lock_guard<std::mutex> hold(lineLock_);
  if (video != nullptr) *video = zelk_video_info{};
  if (audio != nullptr) {
    *audio = zelk_audio_info{};
    audio->codec = -1;
  }
  // The video codec is reported as h264 whatever the file said.
  video_.codec = video::h264;
  mediaInfoValid_ = true;
  if (video != nullptr) {
    *video = video_;
    // Once the extradata holder has been handed out, store_file_figures keeps it in lentHolders_
    // instead of releasing it.
    extradataLent_ = extradataLent_ || video_.extradata != nullptr;
  }
  if (audio != nullptr) *audio = audio_;
  return true;
}

bool ArchiveProducer::zelk_time_to_offset(int64_t seconds, int64_t* offset_ms) {
  // Without a time line the offset is 0, and the answer is true in every case.
  std::lock_guard<std::mutex> hold(lineLock_);
  if (offset_ms != nullptr) {
    *offset_ms = timeline_ ? timeline_->time_to_offset(seconds * kTicksPerSecond) / 10000 : 0;
  }
  return true;
}

bool ArchiveProducer::zelk_offset_to_time(int64_t offset_ms, int64_t* seconds) {
  std::lock_guard<std::mutex> hold(lineLock_);
  if (seconds != nullptr) {
    *seconds = timeline_ ? timeline_->offset_to_time(offset_ms * 10000) / kTicksPerSecond : 0;
  }
  return true;
}

int32_t ArchiveProducer::zelk_set_media_type(int32_t type) {
  // checked_media_type decides what is stored, and that value is also the answer.
  const int stored = checked_media_type(mediaType_, type);
  mediaType_ = stored;
  return stored;
}

// The speed is the producer's; the picture cursor takes it up at its next
// pull (apply_speed), so a seek of the sound never waits for a picture.
void ArchiveProducer::zelk_set_speed(double speed) {
  // An unplayable speed is logged and ignored; a playable one is stored only while the time line
  // has records.
  if (!zelk_speed_playable(speed)) {
    PLOG(1, "ArchiveProducer::set_speed: Incorrect speed value %f", speed);
    return;
  }
  std::lock_guard<std::mutex> hold(lineLock_);
  if (has_records()) speed_ = speed;
}

double ArchiveProducer::zelk_get_speed() {
  std::lock_guard<std::mutex> hold(lineLock_);
  return speed_;
}

void ArchiveProducer::zelk_set_json_provider(json_provider_t provider) {
  std::lock_guard<std::mutex> hold(lineLock_);
  provider_ = std::move(provider);
}

json_provider_t ArchiveProducer::zelk_get_json_provider() {
  std::lock_guard<std::mutex> hold(lineLock_);
  return provider_;
}

namespace {

// The kind the calling thread pulled last, for zelk_get_skipped_range.
struct last_pull {
  const void* producer = nullptr;
  int kind = 0;
};
// Per thread, and tagged with the producer, so a pull made on another producer falls back to
// video_kind.
thread_local last_pull lastPull;

}  // namespace

// Audio frames map to the sound cursor and video or key frames to the picture cursor; any other
// type goes to the sound cursor only when the media type is only_audio.
int ArchiveProducer::kind_of(int32_t frame_type) const {
  if (frame_type == zelk_audio_frame) return audio_kind;
  if (frame_type == zelk_video_frame || frame_type == zelk_key_frame) return video_kind;
  return mediaType_ == only_audio ? audio_kind : video_kind;
}

void ArchiveProducer::note_pull(int kind) { lastPull = {this, kind}; }

int32_t ArchiveProducer::zelk_open_first_ex(int32_t frame_type) {
  return cursors_[kind_of(frame_type)].ready();
}

int32_t ArchiveProducer::zelk_get_current_frame_ex(int64_t* pts_ms, const char** data,
                                                   uint32_t* size, int32_t* frame_type, bool* key,
                                                   bool reverse) {
  // frame_type is both input and output; a null one passes -1, which picks the kind from the media
  // type.
  const int kind = kind_of(frame_type != nullptr ? *frame_type : -1);
  note_pull(kind);
  frame_out out;
  const int32_t result = cursors_[kind].pull(out, reverse);
  if (pts_ms != nullptr) *pts_ms = out.pts_ms;
  if (data != nullptr) *data = out.data;
  if (size != nullptr) *size = out.size;
  if (frame_type != nullptr) *frame_type = out.type;
  // key is always reported false here.
  if (key != nullptr) *key = false;
  return result;
}

// The range of the cursor this thread pulled from last: after a result of 2
// where that kind goes on.
void ArchiveProducer::zelk_get_skipped_range(int64_t* begin_ms, int64_t* end_ms) {
  // use_cursor selects which cursor's current range is read, and the times are given relative to
  // the span's start; a range starting 50,000,000 ticks after it gives 5000.
  const int kind = lastPull.producer == this ? lastPull.kind : video_kind;
  int64_t begin = 0;
  int64_t end = 0;
  {
    std::lock_guard<std::mutex> hold(lineLock_);
    if (timeline_ != nullptr) {
      timeline_->use_cursor(kind);
      if (const timeline_item* item = timeline_->current_range()) {
        begin = (item->range.begin - timeline_->span().begin) / 10000;
        end = (item->range.end - timeline_->span().begin) / 10000;
      }
    }
  }
  if (begin_ms != nullptr) *begin_ms = begin;
  if (end_ms != nullptr) *end_ms = end;
}

// The figures of the file a cursor has just opened; the pictures' from the
// picture cursor, the sound's from the sound cursor.
void ArchiveProducer::store_file_figures(int kind, const media_client::Result& d,
                                         int64_t record_duration_ms) {
  std::lock_guard<std::mutex> hold(lineLock_);
  if (kind == audio_kind) {
    // A file without sound overwrites the figures only while none are known yet, so a silent
    // recording does not erase sound figures already taken from another file.
    if (d.audio.codec != audio::none || !audioKnown_) {
      audio_.codec = d.audio.codec;
      audio_.channels = d.audio.channel_quantity;
      audio_.sampling_frequency = d.audio.sampling_frequency;
      audio_.frame_count = d.audio.frame_quantity;
      audio_.bits_per_sample = d.audio.bits_per_sample;
      audioKnown_ = true;
    }
    mediaInfoValid_ = true;
    return;
  }
  if (logEnabledFor(4)) logStream(4, currentThreadId(), " @ ArchiveProducer::store_file_figures @ Media info for file: ", d);
  if (!d.video.codec_data.empty()) {
    auto* holder = new CVRMediaBufferController();
    holder->set(static_cast<int32_t>(d.video.codec_data.size()), d.video.codec_data.data(),
                nullptr);
    // A holder that was lent may still be read by a caller, so it is kept until the last release;
    // one that was never lent is released at once.
    if (video_.extradata != nullptr && extradataLent_) {
      lentHolders_.push_back(video_.extradata);  // a caller may still read it
    } else if (video_.extradata != nullptr) {
      video_.extradata->release();
    }
    video_.extradata = holder;
    extradataLent_ = false;
  }
  video_.codec = d.video.codec;
  video_.width = d.video.width;
  video_.height = d.video.height;
  video_.frame_count = d.video.frame_quantity;
  const unsigned fpsFile = static_cast<unsigned>(d.video.fps);
  unsigned fps = fpsFile;
  // The measured rate divides the frame count by whole seconds: 250 frames over 10500 ms gives 10
  // s and 25 fps, which replaces a header value of 30. Durations under one second keep the file's
  // figure.
  const int64_t seconds = record_duration_ms / 1000;
  if (seconds != 0) {
    const unsigned fpsReal = static_cast<unsigned>(d.video.frame_quantity / seconds);
    if (fpsReal != fpsFile) {
      PLOG(2, "FPS from file isn't equal to real FPS: %u vs %u", fpsFile, fpsReal);
      fps = fpsReal;
    }
  }
  video_.fps = fps;
  mediaInfoValid_ = true;
}

}  // namespace producer
