// CAviBox: the object behind IAviBox, a writer and a reader side by side,
// and the library's exports.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/process_log.h"
#include "common/vireo_log.h"
#include "platform/system_error.h"
#include "playback/build_commit.h"
#include "playback/avi/avi_reader.h"
#include "playback/avi/avi_writer.h"
#include "playback/avi/iavibox.h"

namespace {

// CreateVideoFile makes at most this many attempts. Each attempt, successful or not, is followed
// by a 10 ms sleep, so a failure costs about 100 ms.
constexpr int kCreateTries = 10;

struct AudioTypeRow {
  int type;
  int tag;
};
// Pairs the interface's audio types with the tags the reader reports. GetAudioType looks up tag to
// type and gives -1 for an unknown tag; AudioTypeToTag looks up type to tag and gives 0 for an
// unknown type.
const AudioTypeRow kAudioTypes[] = {{0, 1}, {1, 7}, {2, 6}, {3, 100}, {4, 255}};

// Sets up the library's daily log once per process, whichever thread asks.
void setUpModuleLog() {
  static std::once_flag once;
  // The lambda catches its own exception and returns normally, so call_once marks the flag done
  // even when the log could not be made, and no later call retries.
  std::call_once(once, [] {
    try {
      setProcessLogger(new vr_util::VireoLog(L"AviBox", true));
      logInfo("I'm the AviBox: %s", playback::buildCommit());
    } catch (const std::exception&) {
      // No log: every line of the library is skipped.
    }
  });
}

// Calls that write go to writer_, and calls that read, seek or query go to reader_. Both sides may
// be open at once; Close and the destructor close whichever is open.
class CAviBox final : public IAviBox {
 public:
  ~CAviBox() override { closeBoth(); }

  bool CreateVideoFile(const wchar_t* path, const avi_video_params* video,
                       const avi_audio_params* audio) override {
    logInfo("Create video file");
    if (path == nullptr || video == nullptr || audio == nullptr) return false;
    int result = -1;
    for (int i = 0; i < kCreateTries && result != 0; ++i) {
      result = writer_.create(path, *video, *audio);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result == 0;
  }

  bool OpenVideoFile(const wchar_t* path) override {
    logInfo("Open video file");
    return path != nullptr && reader_.open(path) == 0;
  }

  bool WriteExtraData(const void* data, int size) override {
    logInfo("Write extra data");
    logInfo("Writing extradata");
    // The codec-data chunk is added only after its write succeeds, and the method returns true
    // whether or not anything was written.
    if (size > 0 &&
        writer_.writeVideoChunk(data, static_cast<uint32_t>(size), 0, CMJPGAVIWriter::kCodecData)) {
      writer_.addCodecDataChunk();
    }
    return true;
  }

  bool WriteVideoFrame(const void* data, int size, int64_t time, int kind) override {
    // A negative size is rejected before the cast to uint32_t, where it would otherwise become a
    // huge length.
    return size >= 0 && writer_.writeVideoChunk(data, static_cast<uint32_t>(size), time, kind) != 0;
  }

  bool WriteAudioFrame(const void* data, int size, uint32_t, uint32_t) override {
    return size >= 0 && writer_.writeAudioChunk(data, static_cast<uint32_t>(size)) != 0;
  }

  bool ReadExtraData(uint8_t** data, int* size) override {
    logInfo("Read extra data");
    if (data == nullptr || size == nullptr) return false;
    *data = reader_.codecData(0, size);
    // Codec data is looked up at index 0 first and at index 1 only when index 0 gives none.
    if (*data == nullptr) *data = reader_.codecData(1, size);
    return *data != nullptr;
  }

  bool GetVideoFrame(int index, uint8_t** data, unsigned* size, int* key) override {
    if (data == nullptr || size == nullptr || key == nullptr) return false;
    *data = reader_.videoFrame(index, size, key);
    return *data != nullptr;
  }

  bool GetAudioFrame(int index, uint8_t** data, unsigned* size) override {
    if (data == nullptr || size == nullptr) return false;
    *data = reader_.audioFrame(index, size);
    return *data != nullptr;
  }

  bool GetNextFrame(uint8_t** data, unsigned* size, uint32_t* chunkId) override {
    if (data == nullptr || size == nullptr || chunkId == nullptr) return false;
    *data = reader_.nextFrame(size, chunkId);
    return *data != nullptr;
  }

  uint32_t GetVideoCodec() override { return reader_.videoCodec(); }
  int GetVideoFrameCount() override { return reader_.videoFrameCount(); }
  unsigned GetMaxVideoFrameSize() override { return reader_.maxVideoFrameSize(); }
  int GetWidth() override { return reader_.width(); }
  int GetHeight() override { return reader_.height(); }
  unsigned GetRate() override { return reader_.rate(); }
  unsigned GetMicroSecPerFrame() override { return reader_.microSecPerFrame(); }

  int GetAudioType() override {
    const int tag = reader_.audioTag();
    for (const AudioTypeRow& row : kAudioTypes) {
      if (row.tag == tag) return row.type;
    }
    return -1;
  }

  int GetAudioFrameCount() override { return reader_.audioFrameCount(); }
  unsigned GetMaxAudioFrameSize() override { return reader_.maxAudioFrameSize(); }
  int GetChannels() override { return reader_.channels(); }
  int GetBitsPerSample() override { return reader_.bitsPerSample(); }
  int GetSampleRate() override { return reader_.sampleRate(); }
  int GetBlockAlign() override { return reader_.blockAlign(); }
  int GetAvgBytesPerSec() override { return reader_.avgBytesPerSec(); }

  bool Close() override {
    logInfo("Close avi");
    return closeBoth();
  }

  int SeekNearestKeyFrame(int index) override { return reader_.seekNearestKeyFrame(index); }

  void SetRecordingTimeRange(int64_t begin, int64_t end) override {
    if (begin != 0 && end >= begin) writer_.setRecordingTimeRange(begin, end);
  }

  int SeekNextKeyFrame(int index) override { return reader_.seekNextKeyFrame(index); }
  int SeekNextAudioSample(int audioIndex) override {
    return reader_.seekNextAudioSample(audioIndex);
  }
  int SeekNextAudioSampleByTime(uint64_t microseconds) override {
    return reader_.seekNextAudioSampleByTime(microseconds);
  }

  int GetIndexRange(int videoIndex, int* first, int* second) override {
    // The audio indexes that follow videoIndex and videoIndex + 1. Both are written out, and the
    // second is returned.
    const int a = reader_.audioAfterVideo(videoIndex);
    const int b = reader_.audioAfterVideo(videoIndex + 1);
    if (first != nullptr) *first = a;
    if (second != nullptr) *second = b;
    return b;
  }

  void Destroy() override {
    logInfo("Close avi");
    // The object must not be touched after this call.
    delete this;  // the destructor closes both sides
  }

  int AudioTypeToTag(int audioType) override {
    for (const AudioTypeRow& row : kAudioTypes) {
      if (row.type == audioType) return row.tag;
    }
    return 0;
  }

  int GetGopLength() override { return reader_.gopLength(); }
  int GetKeyFrameCount() override { return reader_.keyFrameCount(); }
  int GetMaxBytesPerSec() override { return reader_.maxBytesPerSec(); }
  int GetMaxGop(int* frames) override { return reader_.maxGop(frames); }

 private:
  // Returns true when either side closed without error. A writer error is stored as the last error
  // only after the reader's close.
  bool closeBoth() {
    bool closed = false;
    uint32_t writerError = 0;
    if (writer_.isOpen()) {
      writerError = writer_.close();
      closed = writerError == 0;
    }
    if (reader_.holdsFile()) closed = reader_.close() == 0 || closed;
    if (writerError != 0) platform::setLastError(writerError);
    return closed;
  }

  CMJPGAVIWriter writer_;
  AviReader reader_;
};

}  // namespace

// Sets up the log before the first object exists. The caller ends the object with Destroy.
IAviBox* GetAvi() {
  setUpModuleLog();
  return new CAviBox();
}

void FreeBuffer(void* buffer) { AviReader::freeBuffer(buffer); }

const char* GetCommit() { return playback::buildCommit(); }

const char* avi_commit() { return playback::buildCommit(); }

const char* avi_log_drop_off_point() {
  setUpModuleLog();
  vr_util::Log* log = processLogger();
  // Without a logger the result is an empty string.
  if (log == nullptr) return "";
  // thread_local keeps the returned pointer valid until the same thread calls again.
  static thread_local std::string path;
  path = log->fileNameA();
  return path.c_str();
}

void avi_to_log(const char* format, ...) {
  if (processLogger() == nullptr || format == nullptr) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the message at 4095 characters. The text then goes through "%s", so a percent
  // sign in it is not read as a format.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logInfo("%s", text);
}
