// vrarchive_audio's step of create: sound goes forwards only. A recording
// without sound becomes a gap until its end; in reverse, or faster than 4x,
// the element gives silent filler buffers instead of sound.
#include <cstdlib>

#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace create_step {

const int32_t own_kind = zelk_audio_frame;
const char* const mark = "A";
const bool sets_blocksize = true;

bool own_frame(int32_t type) { return type == zelk_audio_frame; }

before before_pull(const element_state& state, IVRArchiveProducer* producer) {
  before next;
  const double speed = producer->zelk_get_speed();
  if (state.reverse && state.at_start) {
    if (state.owner) producer->zelk_pause();
    next.what = before::end;
  } else if (state.reverse || speed > 4.0) {
    next.what = before::filler;
    next.filler_size =
        speed == 0 ? 320 : 320 * static_cast<gsize>(std::abs(static_cast<int64_t>(speed)));
  }
  return next;
}

// No sound until the frame's time stamp when it has none.
use take(const pulled_frame& frame) {
  return frame.data != nullptr && frame.size != 0 ? use::buffer : use::gap;
}

}  // namespace create_step
