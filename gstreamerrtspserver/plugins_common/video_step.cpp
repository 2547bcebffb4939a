// vrarchive's step of create: pictures in both directions; each recording's
// parameter sets wait for the key frame they belong to.
#include "gstreamerrtspserver/plugins_common/access_unit.h"
#include "gstreamerrtspserver/plugins_common/create_step.h"

namespace create_step {

const int32_t own_kind = zelk_video_frame;
const char* const mark = "V";

bool own_frame(int32_t type) { return type == zelk_video_frame || type == zelk_key_frame; }

bool before_pull(plugins_common* common, GstBaseSrc*, IVRArchiveProducer*, bool* reverse,
                 GstFlowReturn*, GstBuffer**) {
  *reverse = common->reverse;
  return false;
}

use take(plugins_common* common, GstBaseSrc*, pulled_frame& frame) {
  if (frame.type == zelk_key_frame && is_codec_data(frame.data, frame.size)) {
    // Sent with the key frame that follows it.
    if (common->parameter_sets != nullptr) g_byte_array_unref(common->parameter_sets);
    common->parameter_sets = g_byte_array_sized_new(frame.size);
    g_byte_array_append(common->parameter_sets, reinterpret_cast<const guint8*>(frame.data),
                        frame.size);
    return use::pull_again;
  }
  return use::buffer;
}

void after_buffer(GstBaseSrc*, uint32_t) {}

}  // namespace create_step
