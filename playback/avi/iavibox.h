// IAviBox: the interface of the AVI container library AviBox.
//
// One object both writes a recording (CreateVideoFile .. Close) and reads one
// (OpenVideoFile .. Close), one file each, at the same time if need be.
// Objects come only from GetAvi and go only through Destroy; buffers they
// hand out go back through FreeBuffer. Nothing throws: failures are false,
// 0 or no data, and a log line in the library's own log. The virtual
// operations are in their fixed slot order: add new ones at the end only.
#pragma once

#include <cstdint>

#include "playback/avi/avi_export.h"
#include "playback/avi/avi_params.h"

class IAviBox {
 public:
  virtual ~IAviBox() = default;
  virtual bool CreateVideoFile(const wchar_t* path, const avi_video_params* video,
                               const avi_audio_params* audio) = 0;
  virtual bool OpenVideoFile(const wchar_t* path) = 0;
  virtual bool WriteExtraData(const void* data, int size) = 0;
  virtual bool WriteVideoFrame(const void* data, int size, int64_t time, int kind) = 0;
  virtual bool WriteAudioFrame(const void* data, int size, uint32_t, uint32_t) = 0;
  virtual bool ReadExtraData(uint8_t** data, int* size) = 0;
  // key: 0 frame, 1 key frame, 2 other.
  virtual bool GetVideoFrame(int index, uint8_t** data, unsigned* size, int* key) = 0;
  virtual bool GetAudioFrame(int index, uint8_t** data, unsigned* size) = 0;
  virtual bool GetNextFrame(uint8_t** data, unsigned* size, uint32_t* chunkId) = 0;
  virtual uint32_t GetVideoCodec() = 0;
  virtual int GetVideoFrameCount() = 0;
  virtual unsigned GetMaxVideoFrameSize() = 0;
  virtual int GetWidth() = 0;
  virtual int GetHeight() = 0;
  virtual unsigned GetRate() = 0;  // frames per second × 1000
  virtual unsigned GetMicroSecPerFrame() = 0;
  virtual int GetAudioType() = 0;  // 0 pcm, 1 g711u, 2 g711a, 3 g726, 4 aac, -1 other
  virtual int GetAudioFrameCount() = 0;
  virtual unsigned GetMaxAudioFrameSize() = 0;
  virtual int GetChannels() = 0;
  virtual int GetBitsPerSample() = 0;
  virtual int GetSampleRate() = 0;
  virtual int GetBlockAlign() = 0;
  virtual int GetAvgBytesPerSec() = 0;
  virtual bool Close() = 0;
  virtual int SeekNearestKeyFrame(int index) = 0;
  virtual void SetRecordingTimeRange(int64_t begin, int64_t end) = 0;
  virtual int SeekNextKeyFrame(int index) = 0;  // the frame count when none follows
  virtual int SeekNextAudioSample(int audioIndex) = 0;
  virtual int SeekNextAudioSampleByTime(uint64_t microseconds) = 0;
  virtual int GetIndexRange(int videoIndex, int* first, int* second) = 0;
  virtual void Destroy() = 0;
  virtual int AudioTypeToTag(int audioType) = 0;
  virtual int GetGopLength() = 0;
  virtual int GetKeyFrameCount() = 0;
  virtual int GetMaxBytesPerSec() = 0;
  virtual int GetMaxGop(int* frames) = 0;
};

// The library's exports (C linkage).
extern "C" {
// A new object (writer and reader idle); sets up the library's log.
AVI_API IAviBox* GetAvi();
// Releases a buffer handed out by ReadExtraData, Get*Frame or GetNextFrame.
AVI_API void FreeBuffer(void* buffer);
// The build's 40-digit commit identifier (both names).
AVI_API const char* GetCommit();
AVI_API const char* avi_commit();
// Sets up the library's log; the path of its open file, "empty destination"
// when it keeps no path, "" when there is no log.
AVI_API const char* avi_log_drop_off_point();
// One line at level 3 in the library's log, once the log exists.
AVI_API void avi_to_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
