// make_recording: writes a recording for tests and benchmarks.
//
//   make_recording OUT.avi [--seconds S] [--fps N] [--gop N] [--size WxH]
//                  [--audio-rate HZ] [--bitrate RATE] [--noise]
//
// Prints the frame counts on success; exit status 1 on failure, 2 on a bad
// command line. --help prints the usage.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tests/recordings/recording_fixture.h"

namespace {

const char kUsage[] =
    "usage: make_recording OUT.avi [--seconds S] [--fps N] [--gop N] [--size WxH]\n"
    "                      [--audio-rate HZ] [--bitrate RATE] [--noise]\n"
    "Writes an H.264 test recording (AAC sound at HZ with --audio-rate) into\n"
    "OUT.avi with the product's own recording writer and prints its frame counts.\n"
    "Defaults: 4 seconds, 25 fps, a key frame a second, 320x240, no sound.\n";

// The whole of value as a number, or an error that names the option.
template <class T>
T number(const std::string& option, const std::string& value) {
  std::size_t used = 0;
  T result{};
  try {
    if constexpr (std::is_same_v<T, double>) result = std::stod(value, &used);
    else result = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size()) {
    throw std::invalid_argument(option + " needs a number, not \"" + value + "\"");
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // An option in the place of the file name is a mistake, not a name.
  if (argc < 2 || argv[1][0] == '-') {
    if (argc >= 2) std::fprintf(stderr, "make_recording: OUT.avi comes first, not %s\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  recordings::RecordingOptions options;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--noise") {
        options.noise = true;
        continue;
      }
      if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
      const std::string value = argv[++i];
      if (option == "--seconds") options.seconds = number<double>(option, value);
      else if (option == "--fps") options.fps = number<int>(option, value);
      else if (option == "--gop") options.gop = number<int>(option, value);
      else if (option == "--size") options.size = value;
      else if (option == "--audio-rate") options.audio_rate = number<int>(option, value);
      else if (option == "--bitrate") options.video_bitrate = value;
      else throw std::invalid_argument("unknown option " + option);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_recording: %s\n", e.what());
    return 2;
  }
  try {
    const auto facts = recordings::makeRecording(argv[1], options);
    std::printf("video %u (key %u), audio %u, video bytes %llu\n", facts.video_frames,
                facts.key_frames, facts.audio_frames,
                static_cast<unsigned long long>(facts.video_bytes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_recording: %s\n", e.what());
    return 1;
  }
  return 0;
}
