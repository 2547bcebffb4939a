// queries: the elements' duration, seeking and position queries, in TIME
// only. They read the element's figures under its object lock and never
// call the producer, so they are answered while a pull waits or a seek runs.
#include "gstreamerrtspserver/plugins_common/plugins_common.h"

namespace {

// The duration in nanoseconds for a TIME query; false (logged) for another
// format or an invalid time.
bool timeDuration(GstBaseSrc* src, const plugins_common* common, GstFormat format,
                  const char* formatMessage, GstClockTime* duration) {
  if (format != GST_FORMAT_TIME) {
    GST_ERROR(formatMessage, format);
    return false;
  }
  GST_OBJECT_LOCK(src);
  *duration = static_cast<GstClockTime>(common->duration) * GST_MSECOND;
  GST_OBJECT_UNLOCK(src);
  if (!GST_CLOCK_TIME_IS_VALID(*duration)) {
    GST_ERROR("Time is invalid %llu", static_cast<unsigned long long>(*duration));
    return false;
  }
  return true;
}

}  // namespace

gboolean plugins_common::query_duration(GstBaseSrc* src, plugins_common* common, GstQuery* query) {
  GstFormat format;
  gst_query_parse_duration(query, &format, nullptr);
  GstClockTime d = 0;
  if (!timeDuration(src, common, format, "Format is not supported by VRArchive: %i", &d)) {
    return FALSE;
  }
  gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(d));
  return TRUE;
}

gboolean plugins_common::query_seeking(GstBaseSrc* src, plugins_common* common, GstQuery* query) {
  GstFormat format;
  gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
  GstClockTime d = 0;
  if (!timeDuration(src, common, format, "Format is not supported by plugin: %i", &d)) {
    return FALSE;
  }
  gst_query_set_seeking(query, GST_FORMAT_TIME, TRUE, 0, static_cast<gint64>(d));
  return TRUE;
}

gboolean plugins_common::query_position(GstBaseSrc* src, GstQuery* query) {
  GstFormat format;
  gst_query_parse_position(query, &format, nullptr);
  if (format != GST_FORMAT_TIME) {
    GST_ERROR("Format is not supported by plugin: %i", format);
    return FALSE;
  }
  GST_OBJECT_LOCK(src);
  const gint64 position = static_cast<gint64>(src->segment.position);
  GST_OBJECT_UNLOCK(src);
  gst_query_set_position(query, GST_FORMAT_TIME, position);
  return TRUE;
}
