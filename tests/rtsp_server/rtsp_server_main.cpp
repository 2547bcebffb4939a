// rtsp_server: a small RTSP server that plays recorded archive through the
// vrarchive element, as the product's RTSP server does (tests and demo).
//
//   rtsp_server --json FILE [--url-file PATH] [--time-start S --time-end S]
//               [--mount PATH]...
//
// Listens on 127.0.0.1 on a free port and serves each mount (default
// /archive; a query after it, as in /archive?id=5, is the client's) with
//   vrarchive ! h264parse ! rtph264pay
// It prints the address of the first mount (and writes it to PATH) once it
// listens, and runs until SIGINT or SIGTERM. GST_PLUGIN_PATH must name the
// plug-in folder.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::string json;
  std::string urlFile;
  std::string times;
  std::vector<std::string> mountPaths;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--json") json = argv[i + 1];
    else if (option == "--url-file") urlFile = argv[i + 1];
    else if (option == "--time-start") times += std::string(" time-start=") + argv[i + 1];
    else if (option == "--time-end") times += std::string(" time-end=") + argv[i + 1];
    else if (option == "--mount") mountPaths.push_back(argv[i + 1]);
    else {
      std::fprintf(stderr, "rtsp_server: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (json.empty()) {
    std::fprintf(stderr, "usage: rtsp_server --json FILE [--url-file PATH]\n");
    return 2;
  }
  if (mountPaths.empty()) mountPaths.push_back("/archive");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, "0");
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string launch = "( vrarchive ip-address=127.0.0.1 json=" + quoted(json) + times +
                             " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, FALSE);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (const std::string& path : mountPaths) {
    gst_rtsp_mount_points_add_factory(mounts, path.c_str(),
                                      GST_RTSP_MEDIA_FACTORY(g_object_ref(factory)));
  }
  g_object_unref(factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rtsp_server: cannot listen\n");
    return 1;
  }
  const std::string url =
      "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server)) +
      mountPaths.front();
  if (!urlFile.empty()) {
    const std::string temp = urlFile + ".tmp";
    std::ofstream(temp) << url << "\n";
    std::rename(temp.c_str(), urlFile.c_str());
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
