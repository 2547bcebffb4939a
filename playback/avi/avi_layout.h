// The recorded AVI file layout shared by the writer and the reader.
//
// Every recorded file has a header area of exactly kHeaderAreaSize bytes,
// then the movi list, then an idx1 index (docs/avi_layout.md). The records
// below are images of the header chunks; put() appends one in its file form
// (little-endian) and parse() reads one back from exactly kSize bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace avi {

using FourCC = uint32_t;

constexpr FourCC makeFourCC(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
std::string fourCCText(FourCC code);

constexpr FourCC kRiff = makeFourCC("RIFF");
constexpr FourCC kAviForm = makeFourCC("AVI ");
constexpr FourCC kList = makeFourCC("LIST");
constexpr FourCC kHdrl = makeFourCC("hdrl");
constexpr FourCC kAvih = makeFourCC("avih");
constexpr FourCC kStrl = makeFourCC("strl");
constexpr FourCC kStrh = makeFourCC("strh");
constexpr FourCC kStrf = makeFourCC("strf");
constexpr FourCC kJunk = makeFourCC("JUNK");
constexpr FourCC kMovi = makeFourCC("movi");
constexpr FourCC kIdx1 = makeFourCC("idx1");
constexpr FourCC kVids = makeFourCC("vids");
constexpr FourCC kAuds = makeFourCC("auds");
constexpr FourCC kVideoChunk = makeFourCC("00dc");
constexpr FourCC kVideoChunkUncompressed = makeFourCC("00db");
constexpr FourCC kAudioChunk = makeFourCC("01wb");
// Index flags: a key frame (and every audio chunk), or codec data.
constexpr uint32_t kIndexKeyFrame = 16;
constexpr uint32_t kIndexCodecData = makeFourCC("extr");

constexpr FourCC kCodecMjpg = makeFourCC("MJPG");
constexpr FourCC kCodecMpg4 = makeFourCC("MPG4");
constexpr FourCC kCodecH264 = makeFourCC("H264");
constexpr FourCC kCodecHevc = makeFourCC("HEVC");

constexpr uint16_t kWaveFormatAac = 255;

constexpr uint32_t kHeaderAreaSize = 4352;
// File offset of the "movi" FourCC; index offsets count from it.
constexpr uint32_t kMoviFourCCOffset = 4348;
constexpr uint32_t kCommitIdLength = 40;

// Appends little-endian numbers to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void bytes(const void* data, size_t size);
  void zeros(size_t count) { out_.insert(out_.end(), count, 0); }

 private:
  std::vector<uint8_t>& out_;
};

uint16_t readU16(const uint8_t* p);
uint32_t readU32(const uint8_t* p);

// "RIFF"/"LIST" header: id, size, form or list type.
struct ListHeader {
  static constexpr size_t kSize = 12;
  FourCC id = 0;
  uint32_t size = 0;
  FourCC type = 0;
  void put(ByteWriter& w) const;
  static ListHeader parse(const uint8_t* p);
};

struct MainHeader {  // the avih chunk with its 8-byte chunk header
  static constexpr size_t kSize = 64;
  FourCC id = kAvih;
  uint32_t chunkSize = 56;
  uint32_t microSecPerFrame = 0;
  uint32_t maxBytesPerSec = 0;
  uint32_t paddingGranularity = 0;
  uint32_t flags = 0;
  uint32_t totalFrames = 0;
  uint32_t initialFrames = 0;
  uint32_t streams = 0;
  uint32_t suggestedBufferSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved[4] = {0, 0, 0, 0};
  void put(ByteWriter& w) const;
  static MainHeader parse(const uint8_t* p);
};

struct StreamHeader {  // the strh chunk with its 8-byte chunk header
  static constexpr size_t kSize = 64;
  FourCC id = kStrh;
  uint32_t chunkSize = 56;
  FourCC type = 0;
  FourCC handler = 0;
  uint32_t flags = 0;
  uint16_t priority = 0;
  uint16_t language = 0;
  uint32_t initialFrames = 0;
  uint32_t scale = 0;
  uint32_t rate = 0;
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t suggestedBufferSize = 0;
  uint32_t quality = 0;
  uint32_t sampleSize = 0;
  int16_t frame[4] = {0, 0, 0, 0};
  void put(ByteWriter& w) const;
  static StreamHeader parse(const uint8_t* p);
};

struct VideoFormat {  // the video strf chunk: header and BITMAPINFOHEADER
  static constexpr size_t kSize = 48;
  FourCC id = kStrf;
  uint32_t chunkSize = 40;
  uint32_t biSize = 40;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 1;
  uint16_t bitCount = 24;
  FourCC compression = 0;
  uint32_t sizeImage = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t clrUsed = 0;
  uint32_t clrImportant = 0;
  void put(ByteWriter& w) const;
  static VideoFormat parse(const uint8_t* p);
};

struct AudioFormat {  // the audio strf chunk header and its WAVEFORMATEX
  static constexpr size_t kSize = 26;
  FourCC id = kStrf;
  uint32_t chunkSize = 18;
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;
  void put(ByteWriter& w) const;
  static AudioFormat parse(const uint8_t* p);
};

struct IndexEntry {  // one idx1 entry
  static constexpr size_t kSize = 16;
  FourCC chunkId = 0;
  uint32_t flags = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  void put(ByteWriter& w) const;
  static IndexEntry parse(const uint8_t* p);
};

// One row of the AAC table: AAC-LC, one channel.
struct AacConfig {
  uint32_t sampleRate;
  uint32_t scale;
  uint32_t rate;
  uint8_t audioSpecificConfig[2];
};
// The row of the sample rate, or null when AAC is not supported at it.
const AacConfig* findAacConfig(uint32_t sampleRate);

}  // namespace avi
