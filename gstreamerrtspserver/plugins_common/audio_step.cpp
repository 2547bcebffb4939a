// vrarchive_audio's step of create: sound goes forwards only. A recording
// without sound becomes a gap until its end; in reverse, or faster than 4x,
// the element gives silent filler buffers instead, one over each recorded
// stretch from where the stream stands to where play ends (a range without
// recordings between two is left out of running time, as the pictures
// leave it out), and then ends its stream: the sound ends with the
// pictures, and its bytes are those of one buffer per stretch whatever the
// rate.
#include <algorithm>
#include <cmath>

#include "gstreamerrtspserver/plugins_common/create_step.h"
#include "gstreamerrtspserver/plugins_common/play_edges.h"

namespace create_step {

const int32_t own_kind = zelk_audio_frame;
const char* const mark = "A";
const bool sets_blocksize = true;

bool own_frame(int32_t type) { return type == zelk_audio_frame; }

before before_pull(const element_state& state, IVRArchiveProducer* producer) {
  before next;
  if (!state.reverse && state.rate <= 4.0) return next;
  // Before the first buffer of a seek the stream stands where play begins.
  const GstClockTime from = !GST_CLOCK_TIME_IS_VALID(state.position)
                                ? (state.reverse ? state.last : state.first)
                                : std::clamp(state.position, state.first, state.last);
  const std::optional<recorded_stretch_t> stretch =
      recorded_stretch(producer, state.reverse, from, state.first, state.last);
  if (!stretch) {
    if (state.reverse && state.owner) producer->zelk_pause();
    next.what = before::end;
    return next;
  }
  // The rate is a playable one (at most 32 either way), checked at the seek.
  next.what = before::filler;
  next.filler_size = 320 * static_cast<gsize>(std::max(1.0, std::floor(std::fabs(state.rate))));
  next.from = state.reverse ? std::min(from, stretch->end) : std::max(from, stretch->begin);
  next.to = state.reverse ? stretch->begin : stretch->end;
  if (next.from != from) next.skipped = stretch;
  return next;
}

// No sound until the frame's time stamp when it has none.
use take(const pulled_frame& frame) {
  return frame.data != nullptr && frame.size != 0 ? use::buffer : use::gap;
}

}  // namespace create_step
