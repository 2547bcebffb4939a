// Benchmark: the media client reads a whole 60 MB recording from the
// simulated media server over loopback. The simulator must never be the
// bottleneck of an export; the goal is well under a second.
//
//   bench_media_server [RECORDING.avi]
//
// Without an argument a recording of about 60 MB (30 s of noisy 720p H.264
// at 16 Mbit/s with AAC) is made first in a temporary folder.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "export_server/media_client/media_client.h"
#include "tests/recordings/recording_fixture.h"
#include "tests/support/media_server_sim.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  test_support::TempDir dir;
  std::string path = argc > 1 ? std::filesystem::absolute(argv[1]).string() : dir.file("big.avi");
  try {
    if (argc <= 1) {
      recordings::RecordingOptions options;
      options.seconds = 30;
      options.size = "1280x720";
      options.video_bitrate = "16M";
      options.noise = true;
      options.audio_rate = 48000;
      recordings::makeRecording(path, options);
    }
    test_support::MediaServerSim sim(std::filesystem::path(path).parent_path().string());
    velmo::RTP1 client;
    const auto start = std::chrono::steady_clock::now();
    const media_client::Result r = client.open_file(
        "127.0.0.1", sim.port(), std::filesystem::path(path).filename().wstring());
    if (r.status != 0) {
      std::fprintf(stderr, "open failed: %d\n", r.status);
      return 1;
    }
    const double opened = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("open %.3f s\n", opened);
    const int batch = static_cast<int>(r.video.fps * 2);
    uint64_t bytes = 0;
    int frames = 0;
    media_client::FrameInfo f;
    for (bool more = true; more;) {
      client.resume(batch);
      for (int n = 0; n < batch;) {
        const int32_t kind = client.read_next(&f);
        if (kind == 0) {
          more = false;
          break;
        }
        bytes += f.size;
        n += kind == 2 ? 0 : 1;
        ++frames;
      }
    }
    client.close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d frames, %.1f MB in %.3f s (%.0f MB/s)\n", frames, bytes / 1e6, seconds,
                bytes / 1e6 / seconds);
    return seconds < 1.0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_media_server: %s\n", e.what());
    return 1;
  }
}
