/*
 * Writes an AVI file incrementally. create() writes a header area of fixed size at offset 0,
 * padded with a junk chunk. Each video or audio chunk is appended to an in-memory buffer and gets
 * an idx1 entry; the buffer is written at filePosition_ once enough chunks pile up. close()
 * flushes the buffer, cuts the preallocated file back to its data, appends the idx1 index and then
 * rewrites the header area in place with the final counts and rates. Counters snapshots (inFile_)
 * record what the file really holds, so a failed buffer write can roll back the index and the list
 * sizes. Every public method except setRecordingTimeRange takes the recursive lock, which lets
 * create() call close() while holding it.
 */
#include "playback/avi/avi_writer.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/process_log.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "playback/build_commit.h"

using namespace avi;

namespace {

// The file is extended to this size at create; close() cuts it back to filePosition_ before
// appending the index.
constexpr uint64_t kReservedFileSize = 45ull * 1024 * 1024;
constexpr size_t kBufferReserve = 1024 * 1024;
constexpr size_t kCreateSlack = 131084;
constexpr int kChunksPerWrite = 50;  // written once the count exceeds this
constexpr uint32_t kAviFlags = 0x830;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBadArguments = 160;

// Rounds an odd chunk size up to even, as chunk data is padded to two bytes: 1001 gives 1002, 1000
// stays 1000.
uint32_t padded(uint32_t size) { return size + (size & 1u); }

}  // namespace

CMJPGAVIWriter::CMJPGAVIWriter() { buffer_.reserve(kBufferReserve); }

CMJPGAVIWriter::~CMJPGAVIWriter() = default;

bool CMJPGAVIWriter::isOpen() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return fd_ >= 0;
}

// Takes no lock. create() resets both values to 0, so a range set before create() is lost. Once
// recordingBegin_ is non-zero, writeVideoChunk only moves the end.
void CMJPGAVIWriter::setRecordingTimeRange(int64_t begin, int64_t end) {
  recordingBegin_ = begin;
  recordingEnd_ = end;
}

// Counted separately from the chunk kind; finishDuration() subtracts this count from the video
// length before it measures the frame rate.
void CMJPGAVIWriter::addCodecDataChunk() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  ++codecDataChunks_;
}

int CMJPGAVIWriter::create(const std::wstring& path, const avi_video_params& video,
                           const avi_audio_params& audio) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An open file is finished first (flush, index, header rewrite) before the new one replaces it.
  if (fd_ >= 0) close();
  path_ = platform::wideToUtf8(path);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    logError("Error file creation");
    return -1;
  }
  logInfo("Reserve 45Mb of space...");
  // A failed reservation is only logged; the later writes still extend the file as needed.
  if (::ftruncate(fd_, static_cast<off_t>(kReservedFileSize)) != 0) {
    logLastError("Reserve failed");
  }
  logInfo("Reserve done.");

  riff_ = ListHeader{kRiff, 216, kAviForm};
  hdrl_ = ListHeader{kList, 192, kHdrl};
  videoStrl_ = ListHeader{kList, 116, kStrl};
  movi_ = ListHeader{kList, 4, kMovi};
  index_.clear();
  // idx1 offsets are taken from the movi list's type field, so the first chunk sits 4 bytes past
  // it.
  moviOffset_ = 4;
  audioBytes_ = 0;
  setupAudio(audio);
  setupVideo(video);
  decideJunk();
  // The whole header area must land at offset 0, because chunk data starts right after it at
  // filePosition_. On failure the write's error is saved before close() and restored afterwards,
  // so the caller sees the cause rather than a later error.
  if (writeHeaderArea() != kHeaderAreaSize) {
    const uint32_t error = platform::lastError();
    ::close(fd_);
    fd_ = -1;
    logError("Error file creation");
    platform::setLastError(error);
    return -1;
  }
  filePosition_ = kHeaderAreaSize;
  composing_ = true;
  buffer_.clear();
  bufferedChunks_ = 0;
  buffer_.reserve(buffer_.size() + kCreateSlack);
  // The first snapshot matches the empty movi list that was just written.
  inFile_ = counters();
  recordingBegin_ = 0;
  recordingEnd_ = 0;
  codecDataChunks_ = 0;

  logInfo("Create videofile with params...");
  logStream(3, "filename ", path_);
  logInfo("codec %d", static_cast<int>(video.codec));
  logInfo("fps %d", video.fps);
  logInfo("width %d", video.width);
  logInfo("height %d", video.height);
  logInfo("audio codec %d", audio.format_tag);
  logInfo("bitspersample %d", audio.bits_per_sample);
  logInfo("sample per sec %d", audio.samples_per_sec);
  return 0;
}

void CMJPGAVIWriter::setupAudio(const avi_audio_params& audio) {
  // A format tag of 0 means no audio stream; writeAudioChunk then refuses data.
  audioEnabled_ = audio.format_tag != 0;
  audioConfigSize_ = 0;
  audioStrl_ = ListHeader{kList, 94, kStrl};
  AudioFormat& wf = audioStrf_;
  wf = AudioFormat{};
  wf.formatTag = audio.format_tag;
  wf.channels = 1;
  wf.samplesPerSec = static_cast<uint32_t>(audio.samples_per_sec);
  // Mono is assumed: 16-bit samples at 8000 Hz give blockAlign 2, avgBytesPerSec 16000, and the
  // stream header scale 2 and rate 16000.
  wf.blockAlign = static_cast<uint16_t>(audio.bits_per_sample / 8);
  wf.bitsPerSample = audio.bits_per_sample;
  wf.avgBytesPerSec = wf.blockAlign * wf.samplesPerSec;

  StreamHeader& sh = audioStrh_;
  sh = StreamHeader{};
  sh.type = kAuds;
  sh.handler = makeFourCC("    ");
  sh.scale = wf.blockAlign;
  sh.rate = wf.blockAlign * wf.samplesPerSec;
  sh.sampleSize = wf.blockAlign;
  sh.quality = 0xFFFFFFFFu;
  // Below 8 bits per sample, or for AAC, the byte rate comes from the bit rate instead: bit_rate
  // 64000 gives avgBytesPerSec 8000 with scale 1. AAC gets sample size 0 since its chunks vary in
  // size.
  if (wf.blockAlign == 0 || wf.formatTag == kWaveFormatAac) {
    wf.blockAlign = 1;
    wf.avgBytesPerSec = static_cast<uint32_t>(audio.bit_rate / 8);
    sh.scale = 1;
    sh.rate = wf.avgBytesPerSec;
    sh.suggestedBufferSize = 0;
    sh.sampleSize = wf.formatTag == kWaveFormatAac ? 0 : 1;
  }
  if (wf.formatTag != kWaveFormatAac) return;
  // Only sample rates found in the AAC table get the 2-byte config appended to the format. Any
  // other rate disables audio writes altogether.
  if (const AacConfig* row = findAacConfig(wf.samplesPerSec)) {
    std::memcpy(audioConfig_, row->audioSpecificConfig, 2);
    audioConfigSize_ = 2;
    wf.extraSize = 2;
    wf.chunkSize = 20;
    audioStrl_.size = 94 + 2;
  } else {
    logWarning("Current AAC config doesn't support: %lu",
               static_cast<unsigned long>(wf.samplesPerSec));
    audioEnabled_ = false;
  }
}

void CMJPGAVIWriter::setupVideo(const avi_video_params& video) {
  // The zero-fps substitute applies only to microSecPerFrame; the stream rate still uses video.fps
  // as given.
  const int fps = video.fps == 0 ? 1 : video.fps;
  avih_ = MainHeader{};
  avih_.microSecPerFrame = static_cast<uint32_t>(1000000 / fps);
  avih_.flags = kAviFlags;
  avih_.streams = 1;
  avih_.width = static_cast<uint32_t>(video.width);
  avih_.height = static_cast<uint32_t>(video.height);

  videoStrh_ = StreamHeader{};
  videoStrh_.type = kVids;
  videoStrh_.handler = video.codec;
  videoStrh_.scale = 1000;
  // Rate over scale 1000 gives frames per second: 25 fps is stored as 25000, and microSecPerFrame
  // as 40000.
  videoStrh_.rate = static_cast<uint32_t>(video.fps) * 1000;
  videoStrh_.quality = 10000;
  videoStrh_.frame[2] = static_cast<int16_t>(video.width);
  videoStrh_.frame[3] = static_cast<int16_t>(video.height);

  videoStrf_ = VideoFormat{};
  videoStrf_.width = video.width;
  videoStrf_.height = video.height;
  videoStrf_.compression = video.codec;
  videoStrf_.sizeImage = static_cast<uint32_t>(video.width) * static_cast<uint32_t>(video.height) * 3;
}

// audioStrh_.length is non-zero only after audio has been written, so at create() the file always
// declares one stream. When there is audio at close(), the junk shrinks by exactly the bytes added
// to hdrl_ and riff_ for the audio list, so the header area keeps its size.
void CMJPGAVIWriter::decideJunk() {
  uint32_t junkSize = 4120;
  if (audioStrh_.length != 0) {
    avih_.streams = 2;
    junkSize = 4018 - audioConfigSize_;
    hdrl_.size += 102 + audioConfigSize_;
    riff_.size += 102 + audioConfigSize_;
  } else {
    avih_.streams = 1;
  }
  junk_.clear();
  ByteWriter w(junk_);
  w.u32(kJunk);
  w.u32(junkSize);
  w.bytes(playback::buildCommit(), kCommitIdLength);
  w.zeros(junkSize - kCommitIdLength);
}

// Serialises the headers in file order, with the movi list header last, and overwrites offset 0.
// Returns the byte count, or 0 when the file is closed or the write fails.
size_t CMJPGAVIWriter::writeHeaderArea() {
  if (fd_ < 0) return 0;
  logInfo("Writing headers at begin");
  std::vector<uint8_t> area;
  area.reserve(kHeaderAreaSize);
  ByteWriter w(area);
  riff_.put(w);
  hdrl_.put(w);
  avih_.put(w);
  videoStrl_.put(w);
  videoStrh_.put(w);
  videoStrf_.put(w);
  w.bytes(junk_.data(), junk_.size());
  if (audioStrh_.length != 0) {
    audioStrl_.put(w);
    audioStrh_.put(w);
    audioStrf_.put(w);
    w.bytes(audioConfig_, audioConfigSize_);
  }
  movi_.put(w);
  logInfo("Writing data headers");
  if (!writeAt(area.data(), area.size(), 0)) return 0;
  logInfo("Writing data headers done");
  return area.size();
}

bool CMJPGAVIWriter::writeAt(const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  // pwrite may write less than asked; the loop resumes at the advanced offset, retries after a
  // signal, and reports a zero-byte write as EIO.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool CMJPGAVIWriter::composeChunk(FourCC id, const void* data, uint32_t size) {
  // The 12 extra bytes cover the 8-byte chunk header and a possible pad byte.
  buffer_.reserve(buffer_.size() + size + 12);
  ByteWriter w(buffer_);
  w.u32(id);
  w.u32(size);
  w.bytes(data, size);
  if (size & 1u) w.u8(0);
  // bufferedWrite only tests the padded size for zero, which is how close() forces a flush.
  return bufferedWrite(padded(size) + 8);
}

bool CMJPGAVIWriter::bufferedWrite(uint32_t paddedSize) {
  ++bufferedChunks_;
  // With paddedSize 0 the buffer is written whatever the count, even when empty.
  if (bufferedChunks_ <= kChunksPerWrite && paddedSize != 0) return true;
  logPrint(4, "Write buffered begin %zu", buffer_.size());
  const bool ok = writeAt(buffer_.data(), buffer_.size(), filePosition_);
  if (ok) {
    filePosition_ += buffer_.size();
    logPrint(4, "Write buffered end");
  } else {
    const uint32_t error = platform::lastError();
    logError("Write buffered failed: buffer size %d", static_cast<int>(buffer_.size()));
    // The chunks of this buffer are lost: so are their index entries.
    restore(inFile_);
    platform::setLastError(error);
  }
  buffer_.clear();
  bufferedChunks_ = 0;
  return ok;
}

CMJPGAVIWriter::Counters CMJPGAVIWriter::counters() const {
  Counters c;
  c.indexEntries = index_.size();
  c.moviOffset = moviOffset_;
  c.riffSize = riff_.size;
  c.moviSize = movi_.size;
  c.totalFrames = avih_.totalFrames;
  c.videoLength = videoStrh_.length;
  c.audioLength = audioStrh_.length;
  c.audioBytes = audioBytes_;
  return c;
}

void CMJPGAVIWriter::restore(const Counters& c) {
  // Shrinking the vector drops the entries appended since the snapshot.
  index_.resize(c.indexEntries);
  moviOffset_ = c.moviOffset;
  riff_.size = c.riffSize;
  movi_.size = c.moviSize;
  avih_.totalFrames = c.totalFrames;
  videoStrh_.length = c.videoLength;
  audioStrh_.length = c.audioLength;
  audioBytes_ = c.audioBytes;
}

void CMJPGAVIWriter::appendIndex(FourCC id, uint32_t flags, uint32_t size, uint32_t paddedSize) {
  // A 1001-byte first chunk gets offset 4 and size 1001, and moves the next offset to 4 + 1002 + 8
  // = 1014.
  index_.push_back(IndexEntry{id, flags, moviOffset_, size});
  moviOffset_ += paddedSize;
  riff_.size += paddedSize;
  movi_.size += paddedSize;
}

uint64_t CMJPGAVIWriter::projectedSize() const {
  // Adds 16 bytes per index entry plus 16 more to the RIFF size: a riff_.size of 1,000,000 with 99
  // entries reports 1,001,600.
  return static_cast<uint64_t>(riff_.size) + 16ull * (index_.size() + 1);
}

uint64_t CMJPGAVIWriter::writeVideoChunk(const void* data, uint32_t size, int64_t time, int kind) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (fd_ < 0) {
    logError("m_hFile == 0");
    platform::setLastError(kErrorInvalidHandle);
    return 0;
  }
  if (!composing_) {
    logError("Empty m_pWriteBuffer");
    platform::setLastError(kErrorInvalidData);
    return 0;
  }
  if (data == nullptr || size == 0) {
    logError("Empty frame");
    platform::setLastError(kErrorBadArguments);
    return 0;
  }
  if (size > avih_.suggestedBufferSize) {
    avih_.suggestedBufferSize = size;
    videoStrh_.suggestedBufferSize = size;
  }
  // The chunk is buffered before it is indexed. If the flush it triggers fails, the rollback
  // leaves this chunk unindexed too.
  if (!composeChunk(kVideoChunk, data, size)) return 0;
  if (kind != kCodecData) {
    if (recordingBegin_ == 0) {
      // A begin of 0 means that no frame has been timed yet, so a time of 0 is stored as 1.
      recordingBegin_ = time == 0 ? 1 : time;
      recordingEnd_ = time == 0 ? 1 : time;
    } else {
      recordingEnd_ = time;
    }
  }
  const uint32_t flags = kind == kFrame ? 0 : kind == kKeyFrame ? kIndexKeyFrame : kIndexCodecData;
  appendIndex(kVideoChunk, flags, size, padded(size) + 8);
  ++avih_.totalFrames;
  ++videoStrh_.length;
  // An empty buffer right after this chunk means the flush just wrote it, so the snapshot includes
  // it.
  if (bufferedChunks_ == 0) inFile_ = counters();
  return projectedSize();
}

uint64_t CMJPGAVIWriter::writeAudioChunk(const void* data, uint32_t size) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (fd_ < 0) {
    platform::setLastError(kErrorInvalidHandle);
    return 0;
  }
  if (!audioEnabled_) {
    logWarning("Without audio");
    // Audio being off is reported with last error 0, so callers can tell it apart from a failure.
    platform::setLastError(0);
    return 0;
  }
  if (!composing_) {
    logError("Empty m_pWriteBuffer");
    platform::setLastError(kErrorInvalidData);
    return 0;
  }
  if (data == nullptr || size == 0) {
    logError("Empty frame");
    platform::setLastError(kErrorInvalidParameter);
    return 0;
  }
  if (!composeChunk(kAudioChunk, data, size)) return 0;
  appendIndex(kAudioChunk, kIndexKeyFrame, size, padded(size) + 8);
  if (size > audioStrh_.suggestedBufferSize) audioStrh_.suggestedBufferSize = size;
  // Length grows by the stream rate on each chunk, so it is non-zero once audio exists. For AAC,
  // finishDuration() overwrites it.
  audioStrh_.length += audioStrh_.rate;
  audioBytes_ += size;
  if (bufferedChunks_ == 0) inFile_ = counters();
  return projectedSize();
}

uint32_t CMJPGAVIWriter::writeIndex() {
  logInfo("Writing indexes");
  std::vector<uint8_t> block;
  block.reserve(8 + IndexEntry::kSize * index_.size());
  ByteWriter w(block);
  w.u32(kIdx1);
  w.u32(static_cast<uint32_t>(IndexEntry::kSize * index_.size()));
  for (const IndexEntry& entry : index_) entry.put(w);
  uint32_t error = 0;
  // The index goes right after the last chunk, in the space that close() has just cut.
  if (writeAt(block.data(), block.size(), filePosition_)) {
    filePosition_ += block.size();
    riff_.size += static_cast<uint32_t>(block.size());
  } else {
    error = platform::lastError();
    logError("Writing indexes failed: %s", platform::systemMessage(error).c_str());
  }
  // The index and the offset reset even when the write fails.
  index_.clear();
  moviOffset_ = 4;
  return error;
}

void CMJPGAVIWriter::finishDuration() {
  // Times are in 100-nanosecond units: a span of 100,000,000 is 10 s. If 251 video chunks include
  // 1 codec-data chunk, 250 frames give a rate of 25000, which is 25 fps at scale 1000.
  const double seconds = static_cast<double>(recordingEnd_ - recordingBegin_) / 10000000.0;
  if (seconds != 0) {
    const int64_t frames =
        std::max<int64_t>(0, static_cast<int64_t>(videoStrh_.length) - codecDataChunks_);
    const double f = static_cast<double>(frames) / seconds * 1000.0;
    // A measured rate that truncates to 0 keeps the rate set at create.
    if (static_cast<uint32_t>(f) != 0) videoStrh_.rate = static_cast<uint32_t>(f);
  }
  if (audioStrf_.formatTag != kWaveFormatAac) return;
  audioStrf_.blockAlign = static_cast<uint16_t>(audioStrf_.channels * 768);
  if (const AacConfig* row = findAacConfig(audioStrf_.samplesPerSec)) {
    audioStrh_.scale = row->scale;
    audioStrh_.rate = row->rate;
  }
  // Without a recording span there is no length and no measured byte rate.
  audioStrh_.length = audioStrh_.scale == 0
                          ? 0
                          : static_cast<uint32_t>(audioStrh_.rate * seconds / audioStrh_.scale);
  // The byte rate is measured from the total audio bytes only when none was set, such as AAC with
  // a bit rate of 0.
  if (audioStrf_.avgBytesPerSec == 0 && seconds != 0) {
    audioStrf_.avgBytesPerSec = static_cast<uint32_t>(static_cast<double>(audioBytes_) / seconds);
  }
}

uint32_t CMJPGAVIWriter::close() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (fd_ < 0) return kErrorInvalidHandle;
  // Forces out whatever is buffered; a failure here has already rolled back the index that
  // follows.
  bufferedWrite(0);
  if (::ftruncate(fd_, static_cast<off_t>(filePosition_)) != 0) logLastError("Cut file failed");
  uint32_t error = writeIndex();
  // This runs before finishDuration(), so it uses the rate set at create, not the measured one.
  avih_.maxBytesPerSec = static_cast<uint32_t>(static_cast<uint64_t>(avih_.suggestedBufferSize) *
                                               videoStrh_.rate / 1000);
  finishDuration();
  logInfo("real fps %d", static_cast<int>(videoStrh_.rate));
  logInfo("videoframes count %d", static_cast<int>(videoStrh_.length));
  decideJunk();
  // The junk chunk sits inside the video stream list, so its full size, header included, is added
  // to that list and to its parents.
  const uint32_t grow = static_cast<uint32_t>(junk_.size());
  videoStrl_.size += grow;
  riff_.size += grow;
  hdrl_.size += grow;
  // A failed header write replaces any index-write error as the result.
  if (writeHeaderArea() == 0) error = platform::lastError();
  if (::close(fd_) != 0) {
    logError("Close file failed %s", platform::systemMessage(platform::lastError()).c_str());
  }
  fd_ = -1;
  composing_ = false;
  junk_.clear();
  recordingBegin_ = 0;
  recordingEnd_ = 0;
  logInfo("End writing");
  if (error != 0) platform::setLastError(error);
  return error;
}
