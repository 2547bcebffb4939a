// The parameter records of a recording, as CreateVideoFile takes them.
#pragma once

#include <cstdint>

struct avi_video_params {
  int width;
  int height;
  int fps;         // frames per second; 0 counts as 1
  unsigned codec;  // FourCC: "MJPG", "MPG4", "H264" or "HEVC"
};

struct avi_audio_params {
  uint16_t format_tag;  // WAVE format tag; 0 = no audio, 255 = AAC
  uint16_t bits_per_sample;
  int samples_per_sec;
  int bit_rate;  // bits per second
};
