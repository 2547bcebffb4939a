/*
 * Pulls call store after each delivered picture and take before reading anew, while pause, play
 * and reset move the state. A frame only comes back through take after pause then play, and each
 * frame comes back once, oldest first.
 */
#include "playback/producer/pause_frame_cache.h"

#include "playback/producer/producer_log.h"

namespace producer {

void pause_frame_cache::store(const std::vector<uint8_t>& bytes, int32_t frame_type,
                              int64_t pts_ms, uint32_t index) {
  std::lock_guard<std::mutex> hold(lock_);
  // In replay new frames are dropped, so the queue only shrinks until take empties it.
  if (state_ == replay) return;
  // In normal with a frame held, that one entry is overwritten and the list stays at one frame;
  // paused, or an empty list, appends.
  if (state_ == normal && !frames_.empty()) {
    PLOG(5, "Rewrite cache frame #%u", index);
  } else {
    PLOG(4, frames_.empty() ? "First cache frame #%u" : "Add frame #%u", index);
    frames_.emplace_back();
  }
  cached_frame& frame = frames_.back();
  frame.bytes.assign(bytes.begin(), bytes.end());
  frame.frame_type = frame_type;
  frame.pts_ms = pts_ms;
  frame.index = index;
  // key is cleared on every store, whatever the frame was.
  frame.key = false;
}

std::optional<cached_frame> pause_frame_cache::take() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != replay || frames_.empty()) return std::nullopt;
  cached_frame frame = std::move(frames_.front());
  frames_.pop_front();
  // Draining the last frame returns to normal with an empty list, so the next store appends a new
  // first frame.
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
  // A pause with nothing stored goes back to normal, never to replay with no frames.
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
