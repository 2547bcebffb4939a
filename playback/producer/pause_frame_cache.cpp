#include "playback/producer/pause_frame_cache.h"

#include "playback/producer/producer_log.h"

namespace producer {

void pause_frame_cache::store(cached_frame frame) {
  std::lock_guard<std::mutex> hold(lock_);
  switch (state_) {
    case normal:
      if (frames_.empty()) {
        PLOG(4, "First cache frame #%u", frame.index);
        frames_.push_back(std::move(frame));
      } else {
        PLOG(5, "Rewrite cache frame #%u", frame.index);
        frames_.back() = std::move(frame);
      }
      break;
    case paused:
      PLOG(4, frames_.empty() ? "First cache frame #%u" : "Add frame #%u", frame.index);
      frames_.push_back(std::move(frame));
      break;
    case replay:
      break;
  }
}

std::optional<cached_frame> pause_frame_cache::take() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != replay || frames_.empty()) return std::nullopt;
  cached_frame frame = std::move(frames_.front());
  frames_.pop_front();
  if (frames_.empty()) state_ = normal;
  PLOG(4, "Extract frame %u", frame.index);
  return frame;
}

void pause_frame_cache::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!frames_.empty()) {
    PLOG(4, "Reset cache frames");
    frames_.clear();
  }
  state_ = normal;
}

bool pause_frame_cache::is_paused() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_ == paused;
}

void pause_frame_cache::pause() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ == normal) state_ = paused;
}

void pause_frame_cache::play() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ == paused) state_ = frames_.empty() ? normal : replay;
}

pause_frame_cache::state_t pause_frame_cache::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

size_t pause_frame_cache::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_.size();
}

}  // namespace producer
