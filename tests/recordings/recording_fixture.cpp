/*
 * Builds an H.264 test recording, with AAC sound if asked, through the product's AVI writer.
 * makeRecording has ffmpeg encode a test picture into a work folder beside the target. accessUnits
 * splits that stream into frames and collects the parameter sets. The writer then gets the codec
 * data chunk first, the audio and video chunks in time order, and last the recording's time range.
 * Each failure is thrown as std::runtime_error.
 */
#include "tests/recordings/recording_fixture.h"

#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/text.h"
#include "playback/avi/avi_writer.h"
#include "tests/support/media_samples.h"

namespace recordings {
namespace {

constexpr int64_t kSecond = 10000000;  // 100-ns ticks
constexpr uint16_t kWaveFormatAac = 255;

struct Frame {
  std::vector<uint8_t> data;
  bool key = false;
};

// Appends 2>&1 so stderr goes into the captured output; any nonzero exit status throws with the
// command.
void run(const std::string& command) {
  int status = 0;
  test_support::runCommand(command + " 2>&1", &status);
  if (status != 0) throw std::runtime_error("failed: " + command);
}

// Access units of an Annex B stream whose frames begin with an access unit
// delimiter; the delimiters are dropped.
std::vector<Frame> accessUnits(const std::string& file, std::vector<uint8_t>* parameterSets) {
  const std::string bytes = test_support::readFile(file);
  const std::vector<uint8_t> s(bytes.begin(), bytes.end());
  const std::vector<size_t> starts = test_support::nalStarts(s);
  std::vector<Frame> frames;
  for (size_t k = 0; k < starts.size(); ++k) {
    // starts[k] is read as the NAL header byte, so the start code begins three bytes earlier; a
    // zero before it means a four-byte start code, which is kept whole.
    size_t begin = starts[k] - 3;
    if (begin > 0 && s[begin - 1] == 0) --begin;
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    // A zero before the next start code belongs to that four-byte code, not to this unit.
    if (k + 1 < starts.size() && s[end - 1] == 0) --end;
    const int type = s[starts[k]] & 0x1F;
    // An access unit delimiter (type 9) opens a new frame and is dropped. NAL units before any
    // delimiter still get a frame, so back() always exists.
    if (type == 9 || frames.empty()) frames.emplace_back();
    if (type == 9) continue;
    Frame& unit = frames.back();
    unit.data.insert(unit.data.end(), s.begin() + begin, s.begin() + end);
    if (type == 5) unit.key = true;
    // Only the SPS and PPS of the first frame become the codec data; they also stay in that
    // frame's bytes.
    if ((type == 7 || type == 8) && frames.size() == 1) {
      parameterSets->insert(parameterSets->end(), s.begin() + begin, s.begin() + end);
    }
  }
  return frames;
}

std::vector<Frame> encodeVideo(const std::filesystem::path& dir, const RecordingOptions& options,
                               std::vector<uint8_t>* parameterSets) {
  const std::string file = (dir / "video.h264").string();
  // Without --gop the key-frame interval is one second (gop = fps).
  const int gop = options.gop > 0 ? options.gop : options.fps;
  std::string source = "testsrc=size=" + options.size + ":rate=" + std::to_string(options.fps);
  if (options.noise) source += ",noise=alls=60:allf=t";
  // -bf 0 leaves out B-frames. -sc_threshold 0 keeps x264 from adding scene-cut key frames. aud=1
  // emits the delimiters that accessUnits splits on.
  std::string command = "ffmpeg -v error -y -f lavfi -i " + source + " -frames:v " +
                        std::to_string(static_cast<long>(std::lround(options.seconds * options.fps))) +
                        " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g " +
                        std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
                        " -sc_threshold 0 -x264-params aud=1";
  if (!options.video_bitrate.empty()) {
    command += " -b:v " + options.video_bitrate + " -maxrate " + options.video_bitrate +
               " -bufsize " + options.video_bitrate;
  }
  run(command + " -f h264 " + file);
  return accessUnits(file, parameterSets);
}

// Packs the first four characters little-endian, so options.codec needs at least four of them.
uint32_t fourCC(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

}  // namespace

RecordingFacts makeRecording(const std::string& path, const RecordingOptions& options) {
  int width = 0, height = 0;
  if (std::sscanf(options.size.c_str(), "%dx%d", &width, &height) != 2) {
    throw std::runtime_error("size is no WxH: " + options.size);
  }
  const std::filesystem::path target(path);
  // For "out/a.avi" the work folder is "out/a.avi.work"; a bare name uses the current folder.
  const std::filesystem::path work =
      (target.has_parent_path() ? target.parent_path() : ".") / (target.filename().string() + ".work");
  std::filesystem::create_directories(work);

  std::vector<uint8_t> parameterSets;
  const std::vector<Frame> video = encodeVideo(work, options, &parameterSets);
  std::vector<std::vector<uint8_t>> audio;
  if (options.audio_rate > 0) {
    test_support::TempDir audioDir;
    audio = test_support::makeAac(audioDir, options.seconds, options.audio_rate);
    if (audio.empty()) throw std::runtime_error("no AAC frames");
  }
  // The frames are already in memory, so the work folder can go before the emptiness check.
  std::filesystem::remove_all(work);
  if (video.empty() || parameterSets.empty()) throw std::runtime_error("no H.264 frames");

  CMJPGAVIWriter writer;
  const avi_video_params videoParams{width, height, options.fps, fourCC(options.codec.c_str())};
  // A format tag of 0 tells the writer there is no audio stream.
  const avi_audio_params audioParams{static_cast<uint16_t>(audio.empty() ? 0 : kWaveFormatAac), 16,
                                     options.audio_rate, 64000};
  if (writer.create(platform::utf8ToWide(path), videoParams, audioParams) != 0) {
    throw std::runtime_error("cannot create " + path);
  }
  auto check = [&](uint64_t written) {
    if (written == 0) throw std::runtime_error("cannot write " + path);
  };
  // The parameter sets go first, at time 0, as the codec-data chunk. check turns a zero-byte write
  // into an exception.
  check(writer.writeVideoChunk(parameterSets.data(), static_cast<uint32_t>(parameterSets.size()),
                               0, CMJPGAVIWriter::kCodecData));
  writer.addCodecDataChunk();

  // Chunks in time order: the audio frames due by a video frame go first.
  RecordingFacts facts;
  // Each AAC frame holds 1024 samples. At 48000 Hz that is about 21.3 ms.
  const double audioFrameSeconds = options.audio_rate > 0 ? 1024.0 / options.audio_rate : 0;
  size_t nextAudio = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    const double t = static_cast<double>(i) / options.fps;
    // At 25 fps, video frame 1 (t = 0.04) follows audio 0 and 1 (0 and 0.0213); audio 2 (0.0427)
    // waits for frame 2.
    for (; nextAudio < audio.size() && nextAudio * audioFrameSeconds <= t; ++nextAudio) {
      check(writer.writeAudioChunk(audio[nextAudio].data(),
                                   static_cast<uint32_t>(audio[nextAudio].size())));
      ++facts.audio_frames;
    }
    const Frame& f = video[i];
    // Multiplying before dividing keeps the integer ticks exact: frame 3 at 25 fps is 3·10^7/25 =
    // 1,200,000 (0.12 s).
    check(writer.writeVideoChunk(f.data.data(), static_cast<uint32_t>(f.data.size()),
                                 static_cast<int64_t>(i) * kSecond / options.fps,
                                 f.key ? CMJPGAVIWriter::kKeyFrame : CMJPGAVIWriter::kFrame));
    ++facts.video_frames;
    facts.key_frames += f.key ? 1 : 0;
    facts.video_bytes += f.data.size();
  }
  const double seconds = static_cast<double>(video.size()) / options.fps;
  // The remaining audio is written only up to the video's length; this bound is strict (<), where
  // the loop above uses <=.
  for (; nextAudio < audio.size() && nextAudio * audioFrameSeconds < seconds; ++nextAudio) {
    check(writer.writeAudioChunk(audio[nextAudio].data(),
                                 static_cast<uint32_t>(audio[nextAudio].size())));
    ++facts.audio_frames;
  }
  // The span of the recording: frame count / frame rate, so that the
  // measured rate of the file is the true one, unless another is asked for.
  const int64_t span = options.span_seconds > 0
                           ? static_cast<int64_t>(options.span_seconds * kSecond)
                           : static_cast<int64_t>(video.size()) * kSecond / options.fps;
  // The range starts at tick 1. 100 frames at 25 fps give a span of 4·10^7 ticks (4 s).
  writer.setRecordingTimeRange(1, 1 + span);
  if (writer.close() != 0) throw std::runtime_error("cannot close " + path);
  return facts;
}

}  // namespace recordings
