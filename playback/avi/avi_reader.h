// AviReader: reads a recorded AVI file (docs/avi_layout.md) frame by frame.
//
// open() reads the header chunks and the idx1 index (in blocks) and keeps
// the index in memory; an index too large for memory fails the open, never
// throws. Only regular files are opened, without blocking. A file cut short
// (no idx1 where the movi list ends, or one that runs past the file's end)
// gets its index rebuilt from the movi list's chunks up to the last whole
// one (logged); video chunks are then told apart by their content (H.264
// and HEVC: key frame, frame or codec data; other codecs: key frames).
// Every frame read is one seek and one read of one chunk. The file is never
// trusted: a chunk whose data does not lie wholly inside the file, a short
// read or a structure that points past the end is a failure, never a read of
// memory that was not filled. Buffers are allocated with malloc and released
// with freeBuffer().
//
// Results: open answers 0, 4 (already open, or a failed open still holds
// its handle until close), 11 (header empty: no frames recorded, as in a file
// whose writer never closed it, or a header area cut short), 13 (not a
// regular file, a header structure that runs past the end of the file, or
// no chunk to index) or the error of the file open.
//
// Thread-safety: one lock serialises every operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "playback/avi/avi_layout.h"

class AviReader {
 public:
  AviReader() = default;
  ~AviReader();
  AviReader(const AviReader&) = delete;
  AviReader& operator=(const AviReader&) = delete;

  uint32_t open(const std::wstring& path);
  uint32_t close();
  bool isOpen() const;
  bool holdsFile() const;

  // Video frame `index`: its data (null on failure), size and key (0 frame,
  // 1 key frame, 2 anything else). An index out of range leaves size and key
  // untouched.
  uint8_t* videoFrame(int index, uint32_t* size, int* key);
  uint8_t* audioFrame(int index, uint32_t* size);
  // The full-index entry after the cursor (entry 0 is never handed out).
  uint8_t* nextFrame(uint32_t* size, uint32_t* chunkId);
  // The parameter-set block of codec-data entry i (H.264 and HEVC only).
  uint8_t* codecData(int i, int* size);

  int seekNearestKeyFrame(int index);
  // The first key frame after `index` (MJPG: a second of frames on, at
  // least one), the frame count when none follows, 0 on failure.
  int seekNextKeyFrame(int index);
  int seekNextAudioSample(int audioIndex);
  int seekNextAudioSampleByTime(uint64_t microseconds);
  // The first audio entry stored after video frame v, or 0.
  int audioAfterVideo(int v);

  uint32_t videoCodec() const;
  int videoFrameCount() const;
  uint32_t maxVideoFrameSize() const;
  int width() const;
  int height() const;
  uint32_t rate() const;
  uint32_t microSecPerFrame() const;
  int audioTag() const;  // the WAVE format tag, 0 without an audio stream
  int audioFrameCount() const;
  uint32_t maxAudioFrameSize() const;
  int channels() const;
  int bitsPerSample() const;
  int sampleRate() const;
  int blockAlign() const;
  int avgBytesPerSec() const;
  int gopLength() const;
  int keyFrameCount() const;
  int maxBytesPerSec() const;
  int maxGop(int* frames) const;

  static void freeBuffer(void* buffer);

 private:
  uint32_t openLocked(const std::wstring& path);
  uint32_t readIndex();
  uint32_t rebuildIndex();
  void addEntry(const avi::IndexEntry& entry);
  void computeFigures();
  bool readAt(uint64_t position, void* out, size_t size);
  uint8_t* readChunk(const avi::IndexEntry& entry);
  int audioAfterVideoLocked(int v);

  mutable std::recursive_mutex lock_;
  int fd_ = -1;
  uint64_t fileSize_ = 0;
  std::string path_;
  avi::ListHeader riff_;
  avi::ListHeader hdrl_;
  avi::MainHeader avih_;
  avi::ListHeader videoStrl_;
  avi::StreamHeader videoStrh_;
  avi::VideoFormat videoStrf_;
  avi::ListHeader nextList_;
  avi::StreamHeader audioStrh_;
  avi::AudioFormat audioStrf_;
  avi::ListHeader movi_;
  uint64_t moviBase_ = 0;
  std::vector<avi::IndexEntry> video_;
  std::vector<avi::IndexEntry> codecData_;
  std::vector<avi::IndexEntry> audio_;
  std::vector<avi::IndexEntry> full_;
  size_t cursor_ = 0;
  uint32_t maxVideo_ = 0;
  uint32_t maxAudio_ = 0;
  int maxGopFrames_ = 0;
  int maxGopBytes_ = 0;
  bool open_ = false;
};
