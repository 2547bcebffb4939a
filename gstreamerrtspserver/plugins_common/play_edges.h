// play_edges: where play ends in each direction, and what the stream sends
// on its way there and at it. Going forward play ends at the segment's
// stop or the span's end, whichever comes first; going back at the
// segment's start. The silent filler covers from where the stream stands to
// that edge and leaves the position there, so the next create ends the
// stream, for every span (also one shorter than a millisecond); the end of
// the stream leaves the position at the edge and gives downstream what an
// RTSP media needs before it. Callers hold no object lock: each function
// takes it for its own reads and writes.
#pragma once

#include <gst/base/gstbasesrc.h>

#include "gstreamerrtspserver/plugins_common/create_step.h"
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

// Where play ends going back (`reverse`) or forward. Under the object lock.
GstClockTime play_end(const plugins_common* common, const GstSegment& segment, bool reverse);
// The silent filler buffer of `size` bytes (sound in reverse, or fast).
GstFlowReturn filler_buffer(plugins_common* common, GstBaseSrc* src, gsize size, GstBuffer** out);
// The end of the stream: GST_FLOW_EOS, after the segment and gap owed.
GstFlowReturn end_of_stream(plugins_common* common, GstBaseSrc* src);
// Whether a frame pulled going back lies before where a reverse play ends.
bool before_reverse_end(plugins_common* common, GstBaseSrc* src, const pulled_frame& frame);
