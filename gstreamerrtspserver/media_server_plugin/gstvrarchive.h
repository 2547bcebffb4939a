// GstVRArchive ("vrarchive"): H.264 video of the recorded archive, pulled
// from vr_archive_producer, as an Annex B byte stream of whole access units.
#pragma once

#include <gst/base/gstpushsrc.h>

#include "gstreamerrtspserver/plugins_common/plugins_common.h"

G_BEGIN_DECLS

struct GstVRArchive {
  GstPushSrc parent;
  plugins_common common;
};

struct GstVRArchiveClass {
  GstPushSrcClass parent_class;
};

GType gst_vrarchive_get_type(void);

GST_DEBUG_CATEGORY_EXTERN(gst_vrarchive_debug);

G_END_DECLS
