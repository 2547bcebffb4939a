/*
 * Maps video and audio codec numbers to short names for log text; any number outside a table,
 * including each namespace's none value, gets the empty string.
 */
#include "export_server/media_types/codec.h"

namespace video {

std::string codec_name(int32_t codec) {
  switch (codec) {
    case jpeg: return "jpeg";
    case mpeg: return "mpeg";
    case h264: return "h264";
    case h265: return "h265";
    default: return {};
  }
}

}  // namespace video

namespace audio {

std::string codec_name(int32_t codec) {
  switch (codec) {
    case pcm: return "pcm";
    case g711u: return "g711u";
    case g711a: return "g711a";
    case g726: return "g726";
    case aac: return "aac";
    default: return {};
  }
}

}  // namespace audio
