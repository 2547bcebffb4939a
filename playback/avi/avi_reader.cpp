/*
 * Reads a recorded AVI file. open admits only a regular file and never blocks; openLocked parses
 * the fixed header records and the optional audio stream list, finds the movi list, and loads its
 * idx1 index or, when none sits whole where the list ends, rebuilds one from the chunks. Entries
 * go to full_ and to video_, codecData_ or audio_, and computeFigures derives the size and GOP
 * figures from them. Accessors, each under the recursive lock_, read one chunk at a time into a
 * malloc buffer that the caller returns through freeBuffer; frame reads, seeks and counts answer
 * only after a complete open sets open_.
 */
#include "playback/avi/avi_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process_log.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "playback/avi/start_code.h"

using namespace avi;

namespace {

// Codes that open returns besides the error a failed system open reports; readAt also sets
// kInvalidData as the last error when a read falls outside the file.
constexpr uint32_t kAlreadyOpen = 4;
constexpr uint32_t kHeaderEmpty = 11;
constexpr uint32_t kInvalidData = 13;
// readIndex: no whole index where the movi list ends (never answered).
constexpr uint32_t kIndexMissing = 0xFFFFFFFFu;

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Closes a descriptor that close() never released, including one kept by a failed open.
AviReader::~AviReader() {
  if (fd_ >= 0) ::close(fd_);
}

// True only after a complete open; holdsFile can be true without it when the headers or the index
// were refused.
bool AviReader::isOpen() const {
  Lock hold(lock_);
  return open_;
}

bool AviReader::holdsFile() const {
  Lock hold(lock_);
  return fd_ >= 0;
}

// Frees the buffers that readChunk and codecData allocate with malloc.
void AviReader::freeBuffer(void* buffer) { std::free(buffer); }

bool AviReader::readAt(uint64_t position, void* out, size_t size) {
  logPrint(5, "Read %zu bytes from file start %d", size, fd_);
  // The size taken at open is the bound, tested as size > fileSize_ - position so that no sum can
  // wrap; a read past it sets kInvalidData and reads nothing.
  if (position > fileSize_ || size > fileSize_ - position) {
    logPrint(5, "Read %zu bytes (real read: %u) from file end %d", size, 0u, fd_);
    platform::setLastError(kInvalidData);
    return false;
  }
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  // pread may return less than asked, so it loops; EINTR retries, and 0 means the file ended
  // early.
  while (done < size) {
    const ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logHResultFormat(platform::hresultFromWin32(platform::lastError()),
                       "ReadFile error for %zu bytes %d", size, fd_);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  logPrint(5, "Read %zu bytes (real read: %u) from file end %d", size,
           static_cast<unsigned>(done), fd_);
  if (done != size) {  // the file changed under us: nothing half-filled leaves
    platform::setLastError(kInvalidData);
    return false;
  }
  return true;
}

uint32_t AviReader::open(const std::wstring& path) {
  Lock hold(lock_);
  // Refused both when a file is fully open and when a failed open still holds its descriptor,
  // which only close releases.
  if (open_ || fd_ >= 0) {
    logError("File already opened %d", fd_);
    return kAlreadyOpen;
  }
  const std::string narrow = platform::wideToUtf8(path);
  // Never blocks: a FIFO or a device named as a recording is refused, not
  // waited on.
  fd_ = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    const uint32_t error = platform::lastError();
    logHResultFormat(static_cast<int32_t>(error), "Error opening %s", narrow.c_str());
    return error;
  }
  struct stat st {};
  // A directory or a device passes the system open, so fstat must show a regular file; the
  // descriptor is closed so the next open can go ahead.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    logError("Not a regular file %s", narrow.c_str());
    ::close(fd_);
    fd_ = -1;
    return kInvalidData;
  }
  // Taken once: every later bound check uses this size, so a file that grows while open is read
  // only up to it.
  fileSize_ = static_cast<uint64_t>(st.st_size);
  logInfo("File open: %s %d", narrow.c_str(), fd_);
  path_ = narrow;
  // From here on a failure keeps fd_ and leaves open_ false.
  return openLocked(path);
}

uint32_t AviReader::openLocked(const std::wstring&) {
  logInfo("Reading headers %d", fd_);
  // The 212 bytes hold RIFF (12), hdrl (12), avih (64), the video strl (12), its strh (64) and its
  // strf (48), at fixed places from the file start.
  uint8_t head[212];
  const bool whole = readAt(0, head, sizeof head);
  const uint8_t* p = head;
  riff_ = ListHeader::parse(p);
  hdrl_ = ListHeader::parse(p += 12);
  avih_ = MainHeader::parse(p += 12);
  videoStrl_ = ListHeader::parse(p += 64);
  videoStrh_ = StreamHeader::parse(p += 12);
  videoStrf_ = VideoFormat::parse(p += 64);
  // A header never filled in has a zero RIFF id, zero total frames or a zero stream length and is
  // refused as empty; a short read is refused the same way.
  if (!whole || riff_.id == 0 || avih_.totalFrames == 0 || videoStrh_.length == 0) {
    logError("Header is empty %d", fd_);
    return kHeaderEmpty;
  }
  uint64_t at = sizeof head;
  uint8_t chunk[8];
  if (!readAt(at, chunk, 8)) return kInvalidData;
  // Skips the JUNK chunk after the video strf by its own size, summed in 64 bits; a size past the
  // end makes the next read fail, and the open with it.
  at += 8 + uint64_t{readU32(chunk + 4)};  // the JUNK chunk

  uint8_t list[ListHeader::kSize];
  if (!readAt(at, list, sizeof list)) return kInvalidData;
  nextList_ = ListHeader::parse(list);
  // The audio stream list is optional: when the next list is a strl, its strh starts 12 bytes in
  // and its strf 12 + 64 = 76 bytes in.
  if (nextList_.type == kStrl) {
    uint8_t strh[StreamHeader::kSize];
    uint8_t strf[AudioFormat::kSize];
    if (!readAt(at + 12, strh, sizeof strh) || !readAt(at + 76, strf, sizeof strf)) {
      return kInvalidData;
    }
    audioStrh_ = StreamHeader::parse(strh);
    audioStrf_ = AudioFormat::parse(strf);
    // Skips the strf's extraSize extra bytes, then a JUNK chunk if one follows.
    at += 12 + sizeof strh + sizeof strf + audioStrf_.extraSize;
    if (readAt(at, chunk, 8) && readU32(chunk) == kJunk) at += 8 + uint64_t{readU32(chunk + 4)};
  } else {
    // Without audio the records go back to their defaults, so a video-only file reports format tag
    // 0 and no channels.
    audioStrf_ = AudioFormat{};
    audioStrh_ = StreamHeader{};
  }
  if (!readAt(at, list, sizeof list)) return kInvalidData;
  movi_ = ListHeader::parse(list);
  // moviBase_ is the first byte after the movi list header, 4352 in a written file; index offsets
  // count from the movi FourCC 4 bytes before it.
  moviBase_ = at + sizeof list;
  uint32_t result = readIndex();
  // Only a missing index is rebuilt; a failed read inside one that is present fails the open.
  if (result == kIndexMissing) result = rebuildIndex();
  if (result != 0) return result;
  // Runs after either index path, so the figures and the cursor match the entries kept.
  computeFigures();
  logStream(3, "filename ", path_);
  logInfo("codec %d", static_cast<int>(videoStrf_.compression));
  logInfo("fps %d", static_cast<int>(videoStrh_.rate));
  logInfo("width %d", static_cast<int>(avih_.width));
  logInfo("height %d", static_cast<int>(avih_.height));
  logInfo("total frames %d", static_cast<int>(avih_.totalFrames));
  logInfo("count video frames %d", static_cast<int>(video_.size()) - 1);
  logInfo("count aduio frames %d", static_cast<int>(audio_.size()));
  logInfo("MicroSecPerFrame %d", static_cast<int>(avih_.microSecPerFrame));
  // Set last, so no accessor ever sees a half-read file.
  open_ = true;
  return 0;
}

// Every entry goes to full_, which nextFrame walks; a video chunk flagged as codec data goes to
// codecData_ rather than video_, and any other id goes only to full_.
void AviReader::addEntry(const IndexEntry& e) {
  full_.push_back(e);
  if (e.chunkId == kVideoChunk || e.chunkId == kVideoChunkUncompressed) {
    (e.flags == kIndexCodecData ? codecData_ : video_).push_back(e);
  } else if (e.chunkId == kAudioChunk) {
    audio_.push_back(e);
  }
}

uint32_t AviReader::readIndex() {
  // The index ends where its own size says, or at the file's end when that
  // comes first (a file with data after its index is no reason to read or
  // hold more). One that is not there whole is rebuilt by the caller.
  const uint64_t position = moviBase_ + movi_.size - 4;
  uint8_t header[8];
  // A successful readAt means position + 8 <= fileSize_, so the subtraction cannot wrap; an index
  // size running past the file's end sends the open to a rebuild, as a cut index does.
  if (movi_.size < 4 || !readAt(position, header, sizeof header) || readU32(header) != kIdx1 ||
      readU32(header + 4) > fileSize_ - position - sizeof header) {
    return kIndexMissing;
  }
  logInfo("Reading indexes %d", fd_);
  // The division leaves out a trailing partial entry.
  const uint64_t count = readU32(header + 4) / IndexEntry::kSize;
  constexpr uint64_t kBlockEntries = 4096;
  // Reads in blocks of 4096 entries, 64 KiB each, reusing one buffer.
  std::vector<uint8_t> block(kBlockEntries * IndexEntry::kSize);
  // The writer indexes chunks in the order it writes them: an entry that
  // points to a chunk indexed already, or to one before it, is damage (one
  // chunk indexed 20,000 times would be played 20,000 times). The order is
  // kept by the entries whose chunk lies in the file; one that points past
  // the end is kept (it fails when read) without moving the order on.
  uint64_t dropped = 0;
  bool ordered = false;
  uint32_t lastOffset = 0;
  try {
    for (uint64_t done = 0; done < count;) {
      const uint64_t entries = std::min(kBlockEntries, count - done);
      if (!readAt(position + sizeof header + done * IndexEntry::kSize, block.data(),
                  static_cast<size_t>(entries * IndexEntry::kSize))) {
        return kInvalidData;
      }
      for (uint64_t i = 0; i < entries; ++i) {
        const IndexEntry e = IndexEntry::parse(&block[i * IndexEntry::kSize]);
        // Example: with offsets 4 and 100 kept, a following 100 or 50 is dropped and counted.
        if (ordered && e.offset <= lastOffset) {
          ++dropped;
          continue;
        }
        // The order moves on only for an entry whose chunk ends inside the file; its data starts
        // at moviBase_ + offset + 4.
        if (moviBase_ + e.offset + 4 + uint64_t{e.size} <= fileSize_) {
          ordered = true;
          lastOffset = e.offset;
        }
        addEntry(e);
      }
      done += entries;
    }
  } catch (const std::bad_alloc&) {
    logError("Index too large for memory %d", fd_);
    return kInvalidData;
  }
  if (dropped != 0) {
    logPrint(2, "Index of %s: %llu entries point to a chunk indexed already or before it: dropped",
             path_.c_str(), static_cast<unsigned long long>(dropped));
  }
  return 0;
}

namespace {

// True when each of the four bytes is printable ASCII; a zero or binary id marks the end of good
// movi data for the rebuild.
bool printable(FourCC id) {
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(id >> (8 * i));
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The index flags of a video chunk from its first bytes: H.264 and HEVC by
// their NAL units (a key frame holds an IDR or IRAP picture, codec data
// parameter sets and no picture); every frame of another codec counts as a
// key frame.
uint32_t videoChunkFlags(FourCC codec, const uint8_t* data, size_t size) {
  const bool h264 = codec == kCodecH264;
  if (!h264 && codec != kCodecHevc) return kIndexKeyFrame;
  bool parameterSets = false;
  // Walks the NAL units by start code, and the first picture decides, so parameter sets or SEI
  // before it do not. SPS, PPS and IDR make a key frame, SPS and PPS alone make codec data, and
  // data with no start code gives 0.
  for (size_t nal = findStartCode(data, size, 0); nal < size;
       nal = findStartCode(data, size, nal)) {
    const int type = h264 ? h264NalType(data[nal]) : hevcNalType(data[nal]);
    // H.264 types 1 to 5 carry a picture and 5 is IDR; HEVC types below 32 carry one and 16 to 23
    // are IRAP.
    const bool picture = h264 ? type >= 1 && type <= 5 : type < 32;
    if (picture) return (h264 ? type == 5 : type >= 16 && type <= 23) ? kIndexKeyFrame : 0;
    parameterSets = parameterSets || (h264 ? type == 7 || type == 8 : type >= 32 && type <= 34);
  }
  return parameterSets ? kIndexCodecData : 0;
}

}  // namespace

// A recording cut short (no index: it is written last) or whose index runs
// past the file's end: the chunks of the movi list, up to the last whole
// one, become the index.
uint32_t AviReader::rebuildIndex() {
  // Starts from empty lists, so the rebuilt index alone fills them.
  full_.clear();
  video_.clear();
  codecData_.clear();
  audio_.clear();
  // Enough of a video chunk to find its picture's NAL unit after the
  // parameter sets and SEI that may come first.
  constexpr uint32_t kProbe = 64 * 1024;
  std::vector<uint8_t> probe;
  uint8_t header[8];
  try {
    // Walks chunk headers from the start of the movi data until a header can no longer be read
    // whole.
    for (uint64_t at = moviBase_; readAt(at, header, sizeof header);) {
      IndexEntry e;
      e.chunkId = readU32(header);
      e.size = readU32(header + 4);
      const uint64_t data = at + sizeof header;
      // The offset the idx1 form would give: from the movi FourCC, 4 bytes before moviBase_, to
      // this chunk's id.
      const uint64_t offset = at - moviBase_ + 4;
      // Stops at the idx1 id, at a non-printable id, at a chunk whose data runs past the end or at
      // an offset beyond 32 bits; the chunks before it stay indexed.
      if (e.chunkId == kIdx1 || !printable(e.chunkId) || e.size > fileSize_ - data ||
          offset > UINT32_MAX) {
        break;
      }
      e.offset = static_cast<uint32_t>(offset);
      // Audio and other chunks count as key frames, as the index flags have every audio chunk
      // flagged.
      e.flags = kIndexKeyFrame;
      if (e.chunkId == kVideoChunk || e.chunkId == kVideoChunkUncompressed) {
        // At most the first 64 KiB of a video chunk is read to classify it.
        probe.resize(std::min(e.size, kProbe));
        if (!readAt(data, probe.data(), probe.size())) break;
        e.flags = videoChunkFlags(videoStrf_.compression, probe.data(), probe.size());
      }
      addEntry(e);
      // Chunks are padded to an even length: a 7-byte chunk's successor starts 8 bytes after its
      // data.
      at = data + e.size + (e.size & 1);
    }
  } catch (const std::bad_alloc&) {
    logError("Index too large for memory %d", fd_);
    return kInvalidData;
  }
  // No whole chunk at all, as when the file is cut inside its first chunk, fails the open.
  if (full_.empty()) {
    logError("Index is missing %d", fd_);
    return kInvalidData;
  }
  logPrint(2, "Index of %s is missing or runs past the file's end: rebuilt from %zu chunks",
           path_.c_str(), full_.size());
  return 0;
}

void AviReader::computeFigures() {
  // nextFrame increments before reading, so cursor 0 makes its first answer entry 1, past the
  // codec data.
  cursor_ = 0;
  maxVideo_ = 0;
  maxAudio_ = 0;
  for (const IndexEntry& e : video_) maxVideo_ = std::max(maxVideo_, e.size);
  for (const IndexEntry& e : audio_) maxAudio_ = std::max(maxAudio_, e.size);
  maxGopFrames_ = 0;
  maxGopBytes_ = 0;
  int frames = 0;
  uint64_t bytes = 0;
  // A GOP runs from a key frame to the frame before the next one, and each run that a key frame
  // closes is compared. Keys at 0, 25 and 50 close runs of 25 frames at 25 and at 50, so
  // maxGopFrames_ is 25.
  for (const IndexEntry& e : video_) {
    if (e.flags == kIndexKeyFrame) {
      maxGopFrames_ = std::max(maxGopFrames_, frames);
      // The byte total is clamped to INT32_MAX so it fits the int it is returned as.
      maxGopBytes_ = static_cast<int>(std::max<uint64_t>(static_cast<uint64_t>(maxGopBytes_),
                                                         std::min<uint64_t>(bytes, INT32_MAX)));
      frames = 1;
      bytes = e.size;
    } else {
      ++frames;
      bytes += e.size;
    }
  }
}

// Returns 0 whether or not a file was held; the header records and figures stay, so the audio
// format answers still give the last file's values.
uint32_t AviReader::close() {
  Lock hold(lock_);
  logInfo("End reading %s %d", path_.c_str(), fd_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    video_.clear();
    codecData_.clear();
    audio_.clear();
    full_.clear();
    open_ = false;
  }
  return 0;
}

uint8_t* AviReader::readChunk(const IndexEntry& entry) {
  // The chunk's data starts 4 bytes past moviBase_ + offset, because the offset counts from the
  // movi FourCC to the chunk id and the 8-byte chunk header follows; it must end inside the size
  // taken at open.
  const uint64_t position = moviBase_ + entry.offset + 4;
  if (position > fileSize_ || entry.size > fileSize_ - position) {
    platform::setLastError(kInvalidData);
    return nullptr;
  }
  // A zero-size chunk still gets a one-byte buffer, so a success is never null; the caller owns it
  // and frees it with freeBuffer.
  auto* buffer = static_cast<uint8_t*>(std::malloc(entry.size == 0 ? 1 : entry.size));
  if (buffer == nullptr) return nullptr;
  if (!readAt(position, buffer, entry.size)) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

uint8_t* AviReader::videoFrame(int index, uint32_t* size, int* key) {
  Lock hold(lock_);
  if (!open_) {
    logError("GetVideoFrame. Headers was not read %d", fd_);
    *size = 0;
    return nullptr;
  }
  // With no video entries both size and key are cleared.
  if (video_.empty()) {
    logError("GetVideoFrame. Indexes are empty %d", fd_);
    *size = 0;
    *key = 0;
    return nullptr;
  }
  // An index out of range returns null and leaves *size and *key as they were.
  if (index < 0 || static_cast<size_t>(index) >= video_.size()) {
    logError("GetVideoFrame Range index error %d", fd_);
    return nullptr;
  }
  // The key answer is 1 for a key frame, 0 for flags 0 and 2 for any other value.
  const IndexEntry& e = video_[static_cast<size_t>(index)];
  *key = e.flags == 0 ? 0 : e.flags == kIndexKeyFrame ? 1 : 2;
  logInfo("Frame index = %d, frame size = %u", index, e.size);
  uint8_t* data = readChunk(e);
  if (data == nullptr) {
    logError("Frame read error");
    *size = 0;
    return nullptr;
  }
  *size = e.size;
  logPrint(4, "frame %d was read %d", index, fd_);
  return data;
}

uint8_t* AviReader::audioFrame(int index, uint32_t* size) {
  Lock hold(lock_);
  if (!open_) {
    logError("GetAudioFrame. Headers was not read %d", fd_);
    *size = 0;
    return nullptr;
  }
  if (audio_.empty()) {
    logError("GetAudioFrame. Indexes are empty %d", fd_);
    *size = 0;
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= audio_.size()) {
    logError("GetAudioFrame Range index error %d", fd_);
    return nullptr;
  }
  logInfo("Read audio frame %d", index);
  const IndexEntry& e = audio_[static_cast<size_t>(index)];
  // A failed read returns null and reports size 0.
  uint8_t* data = readChunk(e);
  *size = data == nullptr ? 0 : e.size;
  return data;
}

uint8_t* AviReader::nextFrame(uint32_t* size, uint32_t* chunkId) {
  Lock hold(lock_);
  if (!open_ || full_.empty()) {
    logError(!open_ ? "GetNextFrame. Headers was not read %d" : "GetNextFrame. Indexes are empty %d",
             fd_);
    *size = 0;
    *chunkId = 0;
    return nullptr;
  }
  // Reached only by calls made after the end was first hit.
  if (cursor_ >= full_.size()) {
    logError("GetNextFrame Range index error %d", fd_);
    return nullptr;
  }
  ++cursor_;
  // At the end the cursor stays at full_.size(), so this call and every later one return null
  // without reading.
  if (cursor_ >= full_.size()) {
    logError("GetNextFrame The end of file %d", fd_);
    return nullptr;
  }
  const IndexEntry& e = full_[cursor_];
  *chunkId = e.chunkId;
  logInfo("GetNextFrame: frame index = %d, frame size = %u", static_cast<int>(cursor_), e.size);
  uint8_t* data = readChunk(e);
  if (data == nullptr) {
    logError("GetNextFrame frame read error");
    *size = 0;
    return nullptr;
  }
  logPrint(4, "GetNextFrame frame %d was read %d", static_cast<int>(cursor_), fd_);
  *size = e.size;
  return data;
}

uint8_t* AviReader::codecData(int i, int* size) {
  Lock hold(lock_);
  // The first failing check picks the message, in the order open, empty, range.
  const char* failure = !open_               ? "Get extra data. Headers was not read %d"
                        : codecData_.empty() ? "Get extra data. Indexes are empty %d"
                        : i < 0 || static_cast<size_t>(i) >= codecData_.size()
                            ? "Get extra data. Range index error %d"
                            : nullptr;
  if (failure != nullptr) {
    logError(failure, fd_);
    *size = 0;
    return nullptr;
  }
  logInfo("Get extra data %d", fd_);
  const IndexEntry& e = codecData_[static_cast<size_t>(i)];
  uint8_t* bytes = readChunk(e);
  if (bytes == nullptr) {
    logError("Extra data was not read %d", fd_);
    *size = 0;
    return nullptr;
  }
  logInfo("Extra data bytes read %d %d", static_cast<int>(e.size), fd_);
  ByteRange block;
  bool found = false;
  // Only H.264 and HEVC codec data is searched; for any other codec found stays false, and null
  // comes back with *size untouched.
  if (videoStrf_.compression == kCodecH264) found = findH264ParameterSets(bytes, e.size, &block);
  if (videoStrf_.compression == kCodecHevc) found = findHevcParameterSets(bytes, e.size, &block);
  uint8_t* answer = nullptr;
  if (found && block.length > 0) {
    // Copies only the parameter-set block out of the chunk, so the caller gets just that and the
    // chunk buffer is freed here.
    answer = static_cast<uint8_t*>(std::malloc(block.length));
    if (answer != nullptr) {
      std::memcpy(answer, bytes + block.begin, block.length);
      *size = static_cast<int>(block.length);
    }
  }
  std::free(bytes);
  logInfo("Extra data size is %d %d", *size, fd_);
  return answer;
}

int AviReader::seekNearestKeyFrame(int index) {
  Lock hold(lock_);
  logInfo("SeekNearestKeyFrame: FrameIndex = %d %d", index, fd_);
  const char* failure = !open_           ? "SeekNearestKeyFrame. Headers was not read %d"
                        : video_.empty() ? "SeekNearestKeyFrame. Indexes are empty %d"
                        : index < 0 || static_cast<size_t>(index) >= video_.size()
                            ? "SeekNearestKeyFrame Range index error %d"
                            : nullptr;
  if (failure != nullptr) {
    logError(failure, fd_);
    return 0;
  }
  // Scans back from index without testing entry 0, which is the fallback: from 24 it finds no key
  // frame above 0 and answers 0, and from 60 it finds 50.
  for (int i = index; i > 0; --i) {
    if (video_[static_cast<size_t>(i)].flags == kIndexKeyFrame) return i;
  }
  return 0;
}

int AviReader::seekNextKeyFrame(int index) {
  Lock hold(lock_);
  logInfo("SeekNextKeyFrame: FrameIndex = %d %d", index, fd_);
  const char* failure = !open_           ? "SeekNextKeyFrame. Headers was not read %d"
                        : video_.empty() ? "SeekNextKeyFrame. Indexes are empty %d"
                        : index < 0 || static_cast<size_t>(index) >= video_.size()
                            ? "SeekNextKeyFrame Range index error %d"
                            : nullptr;
  if (failure != nullptr) {
    logError(failure, fd_);
    return 0;
  }
  const size_t n = video_.size();
  // MJPG steps a second of frames (every frame is a key frame), but at least
  // one: a recording under one frame a second has a rate below 1000.
  const size_t step =
      videoStrh_.handler == kCodecMjpg ? std::max<size_t>(1, videoStrh_.rate / 1000) : 1;
  // Scans from index + step, so MJPG at 5 fps (rate 5000) starts 5 frames on; with no key frame
  // ahead it answers the count n, one past the last frame.
  for (size_t i = static_cast<size_t>(index) + step; i < n; ++i) {
    if (video_[i].flags == kIndexKeyFrame) return static_cast<int>(i);
  }
  return static_cast<int>(n);
}

int AviReader::seekNextAudioSample(int audioIndex) {
  Lock hold(lock_);
  logInfo("SeekNextAudioSample: FrameIndex = %d", audioIndex);
  const char* failure = !open_           ? "SeekNextAudioSample. Headers was not read"
                        : audio_.empty() ? "SeekNextAudioSample. Audio indexes are empty"
                        : video_.empty() ? "SeekNextAudioSample. Video indexes are empty"
                        : audioIndex < 0 || static_cast<size_t>(audioIndex) >= audio_.size()
                            ? "SeekNextAudioSample Range index error"
                            : nullptr;
  if (failure != nullptr) {
    logError("%s", failure);
    return 0;
  }
  // The next sample is simply the next index; for the last one this is the count.
  return audioIndex + 1;
}

int AviReader::audioAfterVideoLocked(int v) {
  if (v < 0 || static_cast<size_t>(v) >= video_.size()) {
    logError("SeekIndexNearestAudioFrame Range video index error");
    return 0;
  }
  const IndexEntry& frame = video_[static_cast<size_t>(v)];
  // Where the chunk after video frame v starts: its offset plus its size plus the 8-byte chunk
  // header, before any pad byte.
  const uint64_t after = uint64_t{frame.offset} + frame.size + 8;
  // The first audio entry at or past that point, which relies on audio_ being in file order; 0
  // when none lies after it.
  for (size_t i = 0; i < audio_.size(); ++i) {
    if (audio_[i].offset >= after) return static_cast<int>(i);
  }
  return 0;
}

int AviReader::audioAfterVideo(int v) {
  Lock hold(lock_);
  return audioAfterVideoLocked(v);
}

int AviReader::seekNextAudioSampleByTime(uint64_t microseconds) {
  Lock hold(lock_);
  logInfo("SeekNextAudioSampleByTime: time %llu", static_cast<unsigned long long>(microseconds));
  const char* failure = !open_           ? "SeekNextAudioSampleByTime. Headers was not read"
                        : audio_.empty() ? "SeekNextAudioSampleByTime. Audio indexes are empty"
                        : video_.empty() ? "SeekNextAudioSampleByTime. Video indexes are empty"
                                         : nullptr;
  if (failure != nullptr) {
    logError("%s", failure);
    return 0;
  }
  // rate is frames per second x 1000, so rate x us / 10^9 is the video frame at that time: 25337 x
  // 400000 / 10^9 = 10.13, frame 10.
  const uint64_t v = uint64_t{videoStrh_.rate} * microseconds / 1000000000ull;
  if (v >= video_.size()) {
    logError("SeekNextAudioSampleByTime Range video index error");
    return 0;
  }
  return audioAfterVideoLocked(static_cast<int>(v));
}

uint32_t AviReader::videoCodec() const {
  Lock hold(lock_);
  return open_ ? videoStrf_.compression : 0;
}

int AviReader::videoFrameCount() const {
  Lock hold(lock_);
  return open_ ? static_cast<int>(video_.size()) : 0;
}

uint32_t AviReader::maxVideoFrameSize() const {
  Lock hold(lock_);
  return maxVideo_;
}

int AviReader::width() const {
  Lock hold(lock_);
  return open_ ? static_cast<int>(avih_.width) : 0;
}

int AviReader::height() const {
  Lock hold(lock_);
  return open_ ? static_cast<int>(avih_.height) : 0;
}

uint32_t AviReader::rate() const {
  Lock hold(lock_);
  return open_ ? videoStrh_.rate : 0;
}

uint32_t AviReader::microSecPerFrame() const {
  Lock hold(lock_);
  return open_ ? avih_.microSecPerFrame : 0;
}

// The audio format answers are not tied to open_, so after close they keep the last file's values.
int AviReader::audioTag() const {
  Lock hold(lock_);
  return audioStrf_.formatTag;
}

int AviReader::audioFrameCount() const {
  Lock hold(lock_);
  return open_ ? static_cast<int>(audio_.size()) : 0;
}

uint32_t AviReader::maxAudioFrameSize() const {
  Lock hold(lock_);
  return maxAudio_;
}

int AviReader::channels() const {
  Lock hold(lock_);
  return audioStrf_.channels;
}

int AviReader::bitsPerSample() const {
  Lock hold(lock_);
  return audioStrf_.bitsPerSample;
}

int AviReader::sampleRate() const {
  Lock hold(lock_);
  return static_cast<int>(audioStrf_.samplesPerSec);
}

int AviReader::blockAlign() const {
  Lock hold(lock_);
  return audioStrf_.blockAlign;
}

int AviReader::avgBytesPerSec() const {
  Lock hold(lock_);
  return static_cast<int>(audioStrf_.avgBytesPerSec);
}

int AviReader::gopLength() const {
  Lock hold(lock_);
  if (!open_) return 0;
  // first stays video_.size() until a key frame is seen.
  size_t first = video_.size();
  for (size_t i = 0; i < video_.size(); ++i) {
    if (video_[i].flags & kIndexKeyFrame) {
      if (first == video_.size()) {
        first = i;
      } else {
        // The distance between the first two key frames: keys at 0 and 25 give 25, and fewer than
        // two give 0.
        return static_cast<int>(i - first);
      }
    }
  }
  return 0;
}

int AviReader::keyFrameCount() const {
  Lock hold(lock_);
  if (!open_) return 0;
  int count = 0;
  // Counts the flags that equal kIndexKeyFrame exactly.
  for (const IndexEntry& e : video_) count += e.flags == kIndexKeyFrame;
  return count;
}

int AviReader::maxBytesPerSec() const {
  Lock hold(lock_);
  return open_ ? static_cast<int>(avih_.maxBytesPerSec) : 0;
}

// Not tied to open_: it answers the figures from the last computeFigures, and frames may be null.
int AviReader::maxGop(int* frames) const {
  Lock hold(lock_);
  if (frames != nullptr) *frames = maxGopFrames_;
  return maxGopBytes_;
}
