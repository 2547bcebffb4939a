// The vrarchive plug-in: its description and its two entry points, the only
// symbols the plug-in exports (GStreamer finds them from the file name).
#include "gstreamerrtspserver/media_server_plugin/gstvrarchive.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

const char kName[] = "vrarchive";
const char kDescription[] =
    "Plugin for getting video from file on remote device via vr_archive_producer";
const char kOrigin[] = "https://velmo.invalid/";

gboolean vrarchive_plugin_init(GstPlugin* plugin) {
  if (gst_vrarchive_debug == nullptr) {
    GST_DEBUG_CATEGORY_INIT(gst_vrarchive_debug, "vrarchive", 0, "Template vrarchive");
  }
  return gst_element_register(plugin, "vrarchive", GST_RANK_NONE, gst_vrarchive_get_type());
}

const GstPluginDesc kPluginDesc = {
    1, 18, kName, kDescription, vrarchive_plugin_init, "1.18.5", "LGPL", "ZELK", "VELMO package",
    kOrigin, nullptr, {nullptr}};

}  // namespace

PLUGIN_API const GstPluginDesc* gst_plugin_vrarchive_get_desc(void) { return &kPluginDesc; }

PLUGIN_API void gst_plugin_vrarchive_register(void) {
  gst_plugin_register_static(1, 18, kName, kDescription, vrarchive_plugin_init, "1.18.5", "LGPL",
                             "ZELK", "VELMO package", kOrigin);
}
