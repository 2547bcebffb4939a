// Codec numbers shared by the media server, the media client, the MP4
// writer, the playback libraries and the AVI library. They travel as int32
// on the wire and in files; any number outside the tables is carried as it
// is and has the empty name.
#pragma once

#include <cstdint>
#include <string>

namespace video {

enum codec_t : int32_t {
  none = 0,  // a fresh description
  jpeg = 1,
  mpeg = 2,  // MPEG-4 part 2
  h264 = 3,
  h265 = 4,
};

// "jpeg", "mpeg", "h264", "h265"; "" for 0 and any other number.
std::string codec_name(int32_t codec);

}  // namespace video

namespace audio {

enum codec_t : int32_t {
  none = -1,  // no audio
  pcm = 0,
  g711u = 1,
  g711a = 2,
  g726 = 3,
  aac = 4,
};

// "pcm", "g711u", "g711a", "g726", "aac"; "" for -1 and any other number.
std::string codec_name(int32_t codec);

}  // namespace audio
