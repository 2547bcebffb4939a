// vrarchive_audio's step of create: sound goes forwards only. A recording
// without sound becomes a gap until its end; in reverse, or faster than 4x,
// the element gives one silent filler buffer over the rest of play in its
// direction, to where play ends, and then ends its stream: the sound ends
// with the pictures, and its bytes are those of one buffer whatever the
// rate.
#include <algorithm>
#include <cmath>

#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace create_step {

const int32_t own_kind = zelk_audio_frame;
const char* const mark = "A";
const bool sets_blocksize = true;

bool own_frame(int32_t type) { return type == zelk_audio_frame; }

before before_pull(const element_state& state, IVRArchiveProducer* producer) {
  before next;
  const bool silent = state.reverse || state.rate > 4.0;
  if (silent && (state.reverse ? state.at_start : state.at_end)) {
    if (state.reverse && state.owner) producer->zelk_pause();
    next.what = before::end;
  } else if (silent) {
    // The rate is a playable one (at most 32 either way), checked at the seek.
    next.what = before::filler;
    next.filler_size = 320 * static_cast<gsize>(std::max(1.0, std::floor(std::fabs(state.rate))));
  }
  return next;
}

// No sound until the frame's time stamp when it has none.
use take(const pulled_frame& frame) {
  return frame.data != nullptr && frame.size != 0 ? use::buffer : use::gap;
}

}  // namespace create_step
