// playback_bench: frames per second pulled through vr_archive_producer from a
// recording, against a plain sequential read of the same file through
// AviBox, and the time from a seek to the first frame after it.
//
//   playback_bench RECORDING.avi [--seeks N]
//
// The file is read once before anything is timed, so that every figure is
// taken with the file in the page cache (the first figure of a cold cache
// would otherwise measure the disk). Prints the figures and the targets
// (producer at least 0.8x the plain read; first frame after a seek within
// 50 ms). Exit 0 when measured, 1 on a set-up failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "playback/avi/iavibox.h"
#include "playback/producer/producer_api.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string localText(int64_t s) {
  const time_t t = static_cast<time_t>(s);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%FT%T", &parts);
  return text;
}

struct Plain {
  int frames = 0;
  double seconds = 0;
  double length = 0;  // of the recording, seconds
};

// Reads the whole file once, so that it lies in the page cache.
bool warmPageCache(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::vector<char> buffer(1 << 20);
  while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size()) {
  }
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  return read;
}

bool plainRead(const std::string& path, Plain* out) {
  IAviBox* box = GetAvi();
  if (box == nullptr || !box->OpenVideoFile(wide(path).c_str())) return false;
  const int n = box->GetVideoFrameCount();
  const unsigned rate = box->GetRate();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    uint8_t* data = nullptr;
    unsigned size = 0;
    int key = 0;
    if (!box->GetVideoFrame(i, &data, &size, &key)) break;
    FreeBuffer(data);
    ++out->frames;
  }
  out->seconds = seconds(Clock::now() - start);
  out->length = rate ? n * 1000.0 / rate : 0;
  box->Destroy();
  return out->frames == n;
}

IVRArchiveProducer* player(const std::string& path, int64_t length) {
  const int64_t t0 = 1614816000;  // the record's local begin; the process runs in UTC
  IVRArchiveProducer* p = create_archive_producer();
  if (p == nullptr) return nullptr;
  const std::string text = R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [{"begin": ")" +
                           localText(t0) + R"(", "end": ")" + localText(t0 + length) +
                           R"(", "file": ")" + path + R"("}]}})";
  p->zelk_set_json_provider([text](int64_t, int64_t) { return text; });
  p->zelk_set_media_type(1);
  p->zelk_set_time_range(t0, t0 + length);
  return p;
}

int32_t pull(IVRArchiveProducer* p, int32_t* type = nullptr) {
  int64_t pts = 0;
  const char* data = nullptr;
  uint32_t size = 0;
  int32_t frameType = 0;
  bool key = false;
  const int32_t r = p->zelk_get_current_frame_ex(&pts, &data, &size, &frameType, &key, false);
  if (type != nullptr) *type = frameType;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: playback_bench RECORDING.avi [--seeks N]\n");
    return 1;
  }
  ::setenv("TZ", "UTC", 1);
  const std::string path = argv[1];
  int seeks = 50;
  if (argc >= 4 && std::strcmp(argv[2], "--seeks") == 0) seeks = std::atoi(argv[3]);

  Plain plain;
  if (!warmPageCache(path) || !plainRead(path, &plain)) {
    std::fprintf(stderr, "playback_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  const int64_t length = static_cast<int64_t>(plain.length);
  IVRArchiveProducer* p = player(path, length);
  if (p == nullptr) return 1;
  int frames = 0;
  const auto start = Clock::now();
  for (int32_t type = 0, r = pull(p, &type); r == 0 || r == 2; r = pull(p, &type)) {
    if (type == 0 || type == 1) ++frames;
  }
  const double producerSeconds = seconds(Clock::now() - start);
  const double plainFps = plain.frames / plain.seconds;
  const double producerFps = frames / producerSeconds;
  std::printf("recording: %d frames, %.0f s\n", plain.frames, plain.length);
  std::printf("plain read: %.0f frames/s\n", plainFps);
  std::printf("producer:   %.0f frames/s (%d frames), %.2fx the plain read (target >= 0.80x)\n",
              producerFps, frames, producerFps / plainFps);

  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> offset(0, std::max<int64_t>(1, length * 1000 - 2000));
  std::vector<double> waits;
  for (int i = 0; i < seeks; ++i) {
    const auto begin = Clock::now();
    if (p->zelk_do_seek(offset(random), false) != 0) continue;
    int32_t type = -1;
    int32_t r = pull(p, &type);
    while ((r == 0 || r == 2) && type != 0 && type != 1) r = pull(p, &type);
    if (r == 0 || r == 2) waits.push_back(seconds(Clock::now() - begin) * 1000);
  }
  p->zelk_release();
  if (waits.empty()) {
    std::fprintf(stderr, "playback_bench: no seek succeeded\n");
    return 1;
  }
  std::sort(waits.begin(), waits.end());
  std::printf("first frame after a seek: median %.2f ms, worst %.2f ms over %zu seeks "
              "(target <= 50 ms)\n",
              waits[waits.size() / 2], waits.back(), waits.size());
  return 0;
}
