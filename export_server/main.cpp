// clip_export_server: cuts a camera's recordings between two times into one
// MP4 file per export task, over a small HTTP API.
#include "export_server/export_job.h"
#include "export_server/playlist/file_writer.h"
#include "export_server/playlist/playlist.h"
#include "export_server/service_main.h"

int main(int argc, char** argv) {
  media::install_ffmpeg_logs();
  return exporting::run_service(
      argc, argv, exporting::ExportJob<media::Playlist, media::PlaylistRequest, media::FileWriter>::run);
}
