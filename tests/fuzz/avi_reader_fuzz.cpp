// libFuzzer target: any bytes opened as a recording and read whole (every
// video and audio frame, the full-index walk, the codec data and the seeks).
// The reader must answer failures, never read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "playback/avi/avi_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("avi_reader_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  AviReader reader;
  if (reader.open(std::wstring(path.begin(), path.end())) == 0) {
    const int videos = reader.videoFrameCount();
    for (int i = 0; i < videos; ++i) {
      uint32_t frameSize = 0;
      int key = 0;
      AviReader::freeBuffer(reader.videoFrame(i, &frameSize, &key));
      reader.seekNearestKeyFrame(i);
      reader.seekNextKeyFrame(i);
      reader.audioAfterVideo(i);
    }
    for (int i = 0; i < reader.audioFrameCount(); ++i) {
      uint32_t frameSize = 0;
      AviReader::freeBuffer(reader.audioFrame(i, &frameSize));
      reader.seekNextAudioSample(i);
    }
    uint32_t frameSize = 0;
    uint32_t chunkId = 0;
    while (uint8_t* frame = reader.nextFrame(&frameSize, &chunkId)) AviReader::freeBuffer(frame);
    int extraSize = 0;
    AviReader::freeBuffer(reader.codecData(0, &extraSize));
    reader.seekNextAudioSampleByTime(1000000);
    int gopFrames = 0;
    reader.maxGop(&gopFrames);
    reader.gopLength();
  }
  reader.close();
  close(fd);
  return 0;
}
