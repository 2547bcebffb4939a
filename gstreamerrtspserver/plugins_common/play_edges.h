// play_edges: where play ends in each direction, and what the stream sends
// on its way there and at it.
//
// One rule for the end, play_end: going forward play ends at the segment's
// stop or the span's end, whichever comes first; going back at the
// segment's start (or that end, when the start lies beyond it). Every
// other edge of this file (the end of the stream, the filler's reach, a
// reverse play's last frame) is that one.
//
// The silent filler (sound in reverse, or fast) covers the recorded
// stretches of the span, one buffer per stretch, from where the stream
// stands to where play ends: across a range without recordings it starts a
// new segment that leaves the range out of running time, as the pictures'
// segment does when the producer passes it over, so the sound ends with
// the pictures whatever gaps the span holds. The end of the stream leaves
// the position at the edge and gives downstream what an RTSP media needs
// before it.
//
// Locks: play_end and past_play_end read the segment, which the
// object lock guards: the caller holds it. The others take it themselves
// and are called without it; recorded_stretch asks the producer and is
// never called under it (a query may need the lock meanwhile).
#pragma once

#include <gst/base/gstbasesrc.h>

#include <optional>

#include "gstreamerrtspserver/plugins_common/create_step.h"
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

// Where play ends going back (`reverse`) or forward. REQUIRES: the object
// lock held.
GstClockTime play_end(const plugins_common* common, const GstSegment& segment, bool reverse);
// Whether a frame pulled lies past where play ends in its direction:
// before a reverse play's end, or at or after a forward one's (the end of
// a range is left out, also where it is the start of a recording after a
// gap). REQUIRES: the object lock held.
bool past_play_end(const plugins_common* common, const GstSegment& segment, bool reverse,
                   const pulled_frame& frame);

// The recorded stretch, inside the edges of play [first, last], where play
// goes on from `from` in its direction: the one that holds `from`, else the
// next one in that direction; none when play has nothing left before its
// edge. A stretch returned always reaches past `from` in the direction of
// play, so a filler over it moves the stream on. The time line's ranges
// with a record are the recorded ones; when it has none to tell (no range
// loaded yet), the whole of [first, last] is. Not under the object lock.
std::optional<recorded_stretch_t> recorded_stretch(IVRArchiveProducer* producer, bool reverse,
                                                   GstClockTime from, GstClockTime first,
                                                   GstClockTime last);
// The silent filler buffer of `size` bytes from `from` to `to` in the
// direction of play (to < from going back); the segment's position reaches
// `to`. A filler that begins after a range without recordings (`skipped`:
// the stretch it covers) comes after a new segment that leaves that range
// out of running time. Takes the object lock.
GstFlowReturn filler_buffer(GstBaseSrc* src, gsize size, GstClockTime from, GstClockTime to,
                            const std::optional<recorded_stretch_t>& skipped, GstBuffer** out);
// The end of the stream: the position at play_end in the direction of
// play, then GST_FLOW_EOS after the segment and gap owed. Takes the object
// lock.
GstFlowReturn end_of_stream(plugins_common* common, GstBaseSrc* src);
