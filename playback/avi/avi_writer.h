// CMJPGAVIWriter: writes one recorded AVI file in the fixed layout of
// docs/avi_layout.md.
//
// create() writes provisional headers (no frame counts, so readers refuse the
// file) and pre-sizes the file to 45 MiB; chunks are gathered in memory and
// written 51 at a time; close() writes the index and the final headers in
// place. A failed write answers 0 and sets the thread's last error
// (platform/system_error.h). When a buffered write fails, the chunks of that
// buffer are dropped from the index as well, so the index never points at
// data that is not in the file.
//
// Thread-safety: every operation holds the writer's lock;
// setRecordingTimeRange stores its values atomically without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "playback/avi/avi_layout.h"
#include "playback/avi/avi_params.h"

class CMJPGAVIWriter {
 public:
  // Video chunk kinds.
  enum Kind : int { kFrame = 0, kKeyFrame = 1, kCodecData = 2 };

  CMJPGAVIWriter();
  // Frees memory only: a file being written is not closed.
  virtual ~CMJPGAVIWriter();
  CMJPGAVIWriter(const CMJPGAVIWriter&) = delete;
  CMJPGAVIWriter& operator=(const CMJPGAVIWriter&) = delete;

  // 0, or -1 when the file cannot be created. A file still being written is
  // closed first.
  int create(const std::wstring& path, const avi_video_params& video,
             const avi_audio_params& audio);
  // Kind 0 frame, 1 key frame, 2 codec data (any other value is indexed like
  // codec data). Time in 100-ns ticks. Answers the projected file size, 0 on
  // failure.
  uint64_t writeVideoChunk(const void* data, uint32_t size, int64_t time, int kind);
  // Answers the projected file size, 0 on failure.
  uint64_t writeAudioChunk(const void* data, uint32_t size);
  // 0; 6 when no file is open; or the error of a failed index or header
  // write (the file is closed all the same).
  uint32_t close();

  bool isOpen() const;
  // Replaces the range the chunks set; call after create and before close.
  void setRecordingTimeRange(int64_t begin, int64_t end);
  void addCodecDataChunk();

 private:
  // What the index and the headers count, as of the last chunk in the file.
  struct Counters {
    size_t indexEntries = 0;
    uint32_t moviOffset = 4;
    uint32_t riffSize = 0;
    uint32_t moviSize = 0;
    uint32_t totalFrames = 0;
    uint32_t videoLength = 0;
    uint32_t audioLength = 0;
    uint64_t audioBytes = 0;
  };

  void setupAudio(const avi_audio_params& audio);
  void setupVideo(const avi_video_params& video);
  void decideJunk();
  size_t writeHeaderArea();
  bool composeChunk(avi::FourCC id, const void* data, uint32_t size);
  bool bufferedWrite(uint32_t paddedSize);
  bool writeAt(const void* data, size_t size, uint64_t offset);
  void appendIndex(avi::FourCC id, uint32_t flags, uint32_t size, uint32_t paddedSize);
  Counters counters() const;
  void restore(const Counters& c);
  uint64_t projectedSize() const;
  uint32_t writeIndex();
  void finishDuration();

  mutable std::recursive_mutex lock_;
  int fd_ = -1;
  std::string path_;
  avi::ListHeader riff_;
  avi::ListHeader hdrl_;
  avi::MainHeader avih_;
  avi::ListHeader videoStrl_;
  avi::StreamHeader videoStrh_;
  avi::VideoFormat videoStrf_;
  avi::ListHeader audioStrl_;
  avi::StreamHeader audioStrh_;
  avi::AudioFormat audioStrf_;
  uint8_t audioConfig_[2] = {0, 0};
  uint16_t audioConfigSize_ = 0;
  avi::ListHeader movi_;
  std::vector<uint8_t> junk_;
  std::vector<avi::IndexEntry> index_;
  uint32_t moviOffset_ = 4;
  std::vector<uint8_t> buffer_;
  int bufferedChunks_ = 0;
  uint64_t filePosition_ = 0;  // where the buffer goes
  Counters inFile_;            // rollback point for a failed buffered write
  bool composing_ = false;
  bool audioEnabled_ = false;
  uint64_t audioBytes_ = 0;
  std::atomic<int64_t> recordingBegin_{0};
  std::atomic<int64_t> recordingEnd_{0};
  int codecDataChunks_ = 0;
};
