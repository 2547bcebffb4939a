// libFuzzer target: the codec data of a recording as the media server
// describes it, read by the MP4 writer for the picture size when the
// description has none (start codes or avcC, emulation prevention, the
// sequence parameter set's fields). Broken data must give no size, never a
// read out of bounds or an overflow.
#include <cstdint>
#include <vector>

#include "export_server/playlist/file_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> codecData(data, data + size);
  int width = 0, height = 0;
  if (media::h264_picture_size(codecData, &width, &height) && (width <= 0 || height <= 0)) {
    __builtin_trap();
  }
  return 0;
}
