// The vrarchive_audio plug-in: its description and its two entry points,
// the only symbols the plug-in exports.
#include "gstreamerrtspserver/vr_archive_audio/gstvrarchiveaudio.h"

// C linkage and default visibility keep these symbols exported under their plain names.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {

const char kName[] = "vrarchive_audio";
const char kDescription[] =
    "Plugin for getting audio from file on remote device via vr_archive_producer";
const char kOrigin[] = "https://velmo.invalid/";

gboolean vrarchive_audio_plugin_init(GstPlugin* plugin) {
  // The check keeps the category from being created twice when init runs again through either
  // entry point.
  if (gst_vrarchive_audio_debug == nullptr) {
    GST_DEBUG_CATEGORY_INIT(gst_vrarchive_audio_debug, "vrarchive_audio", 0,
                            "Template vrarchive_audio");
  }
  // Rank NONE keeps autoplugging from picking the element, so it must be named in a pipeline.
  return gst_element_register(plugin, "vrarchive_audio", GST_RANK_NONE,
                              gst_vrarchiveaudio_get_type());
}

// These fields match the arguments that gst_plugin_register_static receives below.
const GstPluginDesc kPluginDesc = {
    1, 18, kName, kDescription, vrarchive_audio_plugin_init, "1.18.5", "LGPL", "ZELK",
    "VELMO package", kOrigin, nullptr, {nullptr}};

}  // namespace

// Returns the static descriptor; it lives for the whole process.
PLUGIN_API const GstPluginDesc* gst_plugin_vrarchive_audio_get_desc(void) { return &kPluginDesc; }

// Registers the plug-in for a program that links it in, without a file to load.
PLUGIN_API void gst_plugin_vrarchive_audio_register(void) {
  gst_plugin_register_static(1, 18, kName, kDescription, vrarchive_audio_plugin_init, "1.18.5",
                             "LGPL", "ZELK", "VELMO package", kOrigin);
}
