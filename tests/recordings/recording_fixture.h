// Recordings for tests and benchmarks: H.264 (and AAC) encoded by the ffmpeg
// command line, written into an AVI file by the product's own recording
// writer (CMJPGAVIWriter), as the media server keeps them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace recordings {

struct RecordingOptions {
  double seconds = 4;         // whole frames: seconds x fps
  int fps = 25;               // one key frame every `gop` frames, no B-frames
  int gop = 0;                // 0: one key frame a second
  std::string size = "320x240";
  int audio_rate = 0;         // AAC-LC mono at this rate (8000, 16000, 32000,
                              // 48000, 64000); 0: no audio
  std::string video_bitrate;  // e.g. "8M"; empty: the encoder's quality default
  bool noise = false;         // a noisy picture (large frames for benchmarks)
  std::string codec = "H264";  // the FourCC the file names (the frames are H.264 whatever it says)
  double span_seconds = 0;     // the recording's span, from which the writer measures the
                               // rate; 0: frames / fps
};

// What was written.
struct RecordingFacts {
  uint32_t video_frames = 0;
  uint32_t key_frames = 0;
  uint32_t audio_frames = 0;
  uint64_t video_bytes = 0;
};

// Encodes the streams into a temporary folder next to `path` and writes the
// recording. Throws std::runtime_error when ffmpeg or the writer fails.
RecordingFacts makeRecording(const std::string& path, const RecordingOptions& options);

}  // namespace recordings
