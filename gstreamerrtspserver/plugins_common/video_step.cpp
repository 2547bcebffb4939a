// vrarchive's step of create: pictures in both directions; each recording's
// parameter sets wait for the key frame they belong to.
#include "gstreamerrtspserver/plugins_common/access_unit.h"
#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace create_step {

const int32_t own_kind = zelk_video_frame;
const char* const mark = "V";
const bool sets_blocksize = false;

bool own_frame(int32_t type) { return type == zelk_video_frame || type == zelk_key_frame; }

before before_pull(const element_state& state, IVRArchiveProducer*) {
  before next;
  next.reverse = state.reverse;
  return next;
}

use take(const pulled_frame& frame) {
  // Parameter sets are sent with the key frame that follows them.
  const bool parameterSets = frame.type == zelk_key_frame && is_codec_data(frame.data, frame.size);
  return parameterSets ? use::keep_parameter_sets : use::buffer;
}

}  // namespace create_step
