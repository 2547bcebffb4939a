// ArchiveProducer: reference counting, the figures it reports and the
// small interface operations.
#include "playback/producer/archive_producer.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include "playback/producer/media_buffer_controller.h"
#include "playback/producer/producer_log.h"

namespace producer {

int64_t timezone_offset() {
  ::tzset();
  return static_cast<int64_t>(::timezone);
}

ArchiveProducer::ArchiveProducer() { audio_.codec = -1; }

ArchiveProducer::~ArchiveProducer() = default;

int32_t ArchiveProducer::zelk_add_ref() { return ++refs_; }

int32_t ArchiveProducer::zelk_release() {
  const int32_t left = --refs_;
  if (left == 0) {
    if (video_.extradata != nullptr) video_.extradata->release();
    video_.extradata = nullptr;
    delete this;
  }
  return left;
}

int32_t ArchiveProducer::zelk_close() {
  std::lock_guard<std::recursive_mutex> hold(pullLock_);
  clear_queues();
  fileOpen_ = false;
  return source_.close() ? 0 : -1;
}

void ArchiveProducer::zelk_set_source_files(const zelk_source_file* files, uint32_t count) {
  PLOG(3, "Set source files");
  if (files == nullptr || count == 0) throw std::invalid_argument("");
}

bool ArchiveProducer::zelk_get_source_files(zelk_source_file* out, uint32_t* inout_count) {
  if (!timeline_ || inout_count == nullptr) return false;
  const timeline_items& items = timeline_->items();
  const uint32_t count = static_cast<uint32_t>(items.size());
  if (out == nullptr) {
    *inout_count = count;
    return true;
  }
  if (*inout_count < count) return false;
  zelk_source_file* element = out;
  for (const timeline_item& item : items) {
    element->begin = item.range.begin / kTicksPerSecond;
    element->end = item.range.end / kTicksPerSecond;
    if (const auto* record = boost::any_cast<archive_entry_info>(&item.payload)) {
      element->file = record->file.c_str();
    }
    ++element;
  }
  *inout_count = count;
  return true;
}

int64_t ArchiveProducer::zelk_get_duration() {
  if (!timeline_) return 0;
  const timeline_items& items = timeline_->items();
  if (items.empty() || (items.size() == 1 && items.front().state != record)) return 0;
  return timeline_->span().length() / 10000;
}

int32_t ArchiveProducer::zelk_set_media_server(const char* ip, uint16_t port) {
  return source_.set_media_server(ip, port);
}

bool ArchiveProducer::zelk_get_media_info(zelk_video_info* video, zelk_audio_info* audio) {
  std::lock_guard<std::recursive_mutex> hold(pullLock_);
  if (video != nullptr) *video = zelk_video_info{};
  if (audio != nullptr) {
    *audio = zelk_audio_info{};
    audio->codec = -1;
  }
  video_.codec = video::h264;
  mediaInfoValid_ = true;
  if (video != nullptr) *video = video_;
  if (audio != nullptr) *audio = audio_;
  return true;
}

bool ArchiveProducer::zelk_time_to_offset(int64_t seconds, int64_t* offset_ms) {
  if (offset_ms != nullptr) {
    *offset_ms = timeline_ ? timeline_->time_to_offset(seconds * kTicksPerSecond) / 10000 : 0;
  }
  return true;
}

bool ArchiveProducer::zelk_offset_to_time(int64_t offset_ms, int64_t* seconds) {
  if (seconds != nullptr) {
    *seconds = timeline_ ? timeline_->offset_to_time(offset_ms * 10000) / kTicksPerSecond : 0;
  }
  return true;
}

int32_t ArchiveProducer::zelk_set_media_type(int32_t type) {
  return source_.zelk_set_media_type(type);
}

void ArchiveProducer::zelk_set_speed(double speed) {
  if (std::isnan(speed)) {  // would pass every range check, kept pending or not
    PLOG(1, "ArchiveProducer::set_speed: %s", "Incorrect speed value nan");
    return;
  }
  if (!timeline_) return;
  const timeline_items& items = timeline_->items();
  if (items.empty() || (items.size() == 1 && items.front().state != record)) return;
  if (!fileOpen_) {
    pendingSpeed_ = speed;
    pendingSpeedSet_ = true;
    return;
  }
  const double before = source_.speed();
  if (source_.set_speed(speed) && speed != before) {
    pendingSpeedSet_ = false;
    keyFrameNeeded_ = true;
  }
}

double ArchiveProducer::zelk_get_speed() {
  return pendingSpeedSet_ ? pendingSpeed_ : source_.speed();
}

void ArchiveProducer::zelk_set_json_provider(json_provider_t provider) {
  provider_ = std::move(provider);
}

json_provider_t ArchiveProducer::zelk_get_json_provider() { return provider_; }

void ArchiveProducer::zelk_get_skipped_range(int64_t* begin_ms, int64_t* end_ms) {
  int64_t begin = 0;
  int64_t end = 0;
  if (timeline_ != nullptr) {
    if (const timeline_item* item = timeline_->current_range()) {
      begin = (item->range.begin - timeline_->span().begin) / 10000;
      end = (item->range.end - timeline_->span().begin) / 10000;
    }
  }
  if (begin_ms != nullptr) *begin_ms = begin;
  if (end_ms != nullptr) *end_ms = end;
}

ArchiveProducer::archive_entry_info* ArchiveProducer::current_record() {
  timeline_item* item = timeline_ ? timeline_->current_range() : nullptr;
  if (item == nullptr || item->state != record) return nullptr;
  return boost::any_cast<archive_entry_info>(&item->payload);
}

std::vector<uint8_t>& ArchiveProducer::frame_buffer() {
  std::lock_guard<std::mutex> hold(buffersLock_);
  return frameBuffers_[std::this_thread::get_id()];
}

void ArchiveProducer::reset_timing() {
  msPerFrame_ = 0;
  lastFrameIndex_ = 0;
}

void ArchiveProducer::store_file_figures(const archive_entry_info& record) {
  const media_client::Result& d = source_.description();
  if (logEnabledFor(4)) logStream(4, currentThreadId(), " @ ArchiveProducer::store_file_figures @ Media info for file: ", d);
  if (!d.video.codec_data.empty()) {
    auto* holder = new CVRMediaBufferController();
    holder->set(static_cast<int32_t>(d.video.codec_data.size()), d.video.codec_data.data(),
                nullptr);
    if (video_.extradata != nullptr) video_.extradata->release();
    video_.extradata = holder;
  }
  video_.codec = d.video.codec;
  video_.width = d.video.width;
  video_.height = d.video.height;
  video_.frame_count = d.video.frame_quantity;
  const unsigned fpsFile = static_cast<unsigned>(d.video.fps);
  unsigned fps = fpsFile;
  const int64_t seconds = record.duration / 1000;
  if (seconds != 0) {
    const unsigned fpsReal = static_cast<unsigned>(d.video.frame_quantity / seconds);
    if (fpsReal != fpsFile) {
      PLOG(2, "FPS from file isn't equal to real FPS: %u vs %u", fpsFile, fpsReal);
      fps = fpsReal;
    }
  }
  video_.fps = fps;
  audio_.codec = d.audio.codec;
  audio_.channels = d.audio.channel_quantity;
  audio_.sampling_frequency = d.audio.sampling_frequency;
  audio_.frame_count = d.audio.frame_quantity;
  audio_.bits_per_sample = d.audio.bits_per_sample;
  mediaInfoValid_ = true;
}

void ArchiveProducer::recalc_timing() {
  const archive_entry_info* record = current_record();
  const timeline_item* item = timeline_ ? timeline_->current_range() : nullptr;
  if (record == nullptr || item == nullptr) return;
  const int64_t d = record->duration;
  const int64_t n = source_.description().video.frame_quantity;
  const int64_t r = item->range.length() / 10000;
  if (n != 0 && d != 0) {
    msPerFrame_ = static_cast<double>(d) / static_cast<double>(n);
    lastFrameIndex_ = r == d ? n : n * r / d;
  } else {
    reset_timing();
  }
}

}  // namespace producer
