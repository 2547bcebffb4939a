// pause_frame_cache: keeps the frames handed out around a pause so that they
// are handed out again when play resumes.
//
// normal: holds the one frame last handed out; paused: every frame handed
// out is added; replay: frame delivery takes the cached frames, oldest first,
// before reading again. Every operation locks the cache's mutex, so pause and
// play may come from another thread than the one pulling frames.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace producer {

struct cached_frame {
  std::vector<uint8_t> bytes;
  int32_t frame_type = 0;
  int64_t pts_ms = 0;
  uint32_t index = 0;
  bool key = false;
};

class pause_frame_cache {
 public:
  enum state_t : int { normal = 0, paused = 1, replay = 2 };

  // Keeps a copy of the frame's bytes (the last frame's storage is reused in
  // state normal).
  void store(const std::vector<uint8_t>& bytes, int32_t frame_type, int64_t pts_ms,
             uint32_t index);
  std::optional<cached_frame> take();
  void reset();
  bool is_paused() const;
  // normal -> paused.
  void pause();
  // paused -> replay with frames, paused -> normal without.
  void play();
  state_t state() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::list<cached_frame> frames_;
  state_t state_ = normal;
};

}  // namespace producer
