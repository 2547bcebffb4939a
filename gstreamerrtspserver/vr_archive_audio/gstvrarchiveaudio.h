// GstVRArchiveAudio ("vrarchive_audio"): the audio of the recorded archive,
// pulled from vr_archive_producer. Without a usable audio format it emits
// "no-audio" once at start and then gives empty buffers, paced so that it
// does not spin.
#pragma once

#include <gst/base/gstpushsrc.h>

#include "gstreamerrtspserver/plugins_common/plugins_common.h"

G_BEGIN_DECLS

struct GstVRArchiveAudio {
  GstPushSrc parent;
  plugins_common common;
  int no_audio;
  // Wakes a paced empty buffer early when the element is unlocked.
  GMutex wait_lock;
  GCond wait_cond;
  gboolean unlocked;
};

struct GstVRArchiveAudioClass {
  GstPushSrcClass parent_class;
  void (*no_audio)(GstVRArchiveAudio* element);
};

GType gst_vrarchiveaudio_get_type(void);

GST_DEBUG_CATEGORY_EXTERN(gst_vrarchive_audio_debug);

// The output caps for the producer's audio codec, or null when there is none.
GstCaps* get_audio_caps(const zelk_audio_info& audio);

G_END_DECLS
