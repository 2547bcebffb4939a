/*
 * Turns the AVI header records into their little-endian file bytes and back, byte by byte whatever
 * the host's byte order, so put and parse agree on every platform. ByteWriter appends each field
 * in file order to a caller's vector, and the local ByteReader walks a record image the same way
 * with no bounds of its own, so a caller of parse must supply kSize bytes. FourCCs are also
 * spelled as text here, and the AAC settings of a sample rate are looked up.
 */
#include "playback/avi/avi_layout.h"

#include <cstring>

namespace avi {

namespace {

// The rows findAacConfig matches by exact sample rate; a rate missing from them, 44100 for one,
// has no AAC settings.
const AacConfig kAacTable[] = {
    {8000, 16, 125, {0x15, 0x88}},  {16000, 8, 125, {0x14, 0x08}}, {32000, 4, 125, {0x12, 0x88}},
    {48000, 8, 375, {0x11, 0x88}},  {64000, 2, 125, {0x11, 0x08}},
};

// Reads fields in file order from a record image.
class ByteReader {
 public:
  // Holds only a cursor, which each read advances by the field's width.
  explicit ByteReader(const uint8_t* p) : p_(p) {}
  uint16_t u16() {
    const uint16_t v = readU16(p_);
    p_ += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = readU32(p_);
    p_ += 4;
    return v;
  }
  // The same four bytes taken as a signed value, for the signed fields of the video format.
  int32_t i32() { return static_cast<int32_t>(u32()); }

 private:
  const uint8_t* p_;
};

}  // namespace

std::string fourCCText(FourCC code) {
  std::string text(4, ' ');
  // Byte 0 is the low byte, the inverse of makeFourCC: fourCCText(kMovi) gives movi.
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
  return text;
}

void ByteWriter::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + size);
}

// p[1] is promoted to int before the shift, so none of its bits is lost.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void ListHeader::put(ByteWriter& w) const {
  w.u32(id);
  w.u32(size);
  w.u32(type);
}

ListHeader ListHeader::parse(const uint8_t* p) {
  ByteReader r(p);
  ListHeader h;
  h.id = r.u32();
  h.size = r.u32();
  h.type = r.u32();
  return h;
}

void MainHeader::put(ByteWriter& w) const {
  // Sixteen 32-bit fields make 64 bytes, kSize.
  for (uint32_t v : {id, chunkSize, microSecPerFrame, maxBytesPerSec, paddingGranularity, flags,
                     totalFrames, initialFrames, streams, suggestedBufferSize, width, height,
                     reserved[0], reserved[1], reserved[2], reserved[3]}) {
    w.u32(v);
  }
}

MainHeader MainHeader::parse(const uint8_t* p) {
  ByteReader r(p);
  MainHeader h;
  for (uint32_t* v : {&h.id, &h.chunkSize, &h.microSecPerFrame, &h.maxBytesPerSec,
                      &h.paddingGranularity, &h.flags, &h.totalFrames, &h.initialFrames,
                      &h.streams, &h.suggestedBufferSize, &h.width, &h.height, &h.reserved[0],
                      &h.reserved[1], &h.reserved[2], &h.reserved[3]}) {
    *v = r.u32();
  }
  return h;
}

void StreamHeader::put(ByteWriter& w) const {
  // 5 x 4 + 2 x 2 + 8 x 4 + 4 x 2 = 64 bytes, kSize.
  for (uint32_t v : {id, chunkSize, type, handler, flags}) w.u32(v);
  w.u16(priority);
  w.u16(language);
  for (uint32_t v : {initialFrames, scale, rate, start, length, suggestedBufferSize, quality,
                     sampleSize}) {
    w.u32(v);
  }
  // The signed frame values are written as their 16-bit two's complement bits, and parse casts
  // them back.
  for (int16_t v : frame) w.u16(static_cast<uint16_t>(v));
}

StreamHeader StreamHeader::parse(const uint8_t* p) {
  ByteReader r(p);
  StreamHeader h;
  for (uint32_t* v : {&h.id, &h.chunkSize, &h.type, &h.handler, &h.flags}) *v = r.u32();
  h.priority = r.u16();
  h.language = r.u16();
  for (uint32_t* v : {&h.initialFrames, &h.scale, &h.rate, &h.start, &h.length,
                      &h.suggestedBufferSize, &h.quality, &h.sampleSize}) {
    *v = r.u32();
  }
  for (int16_t& v : h.frame) v = static_cast<int16_t>(r.u16());
  return h;
}

// Five 32-bit fields, two 16-bit ones and six more 32-bit ones: 20 + 4 + 24 = 48 bytes, kSize.
void VideoFormat::put(ByteWriter& w) const {
  w.u32(id);
  w.u32(chunkSize);
  w.u32(biSize);
  w.u32(static_cast<uint32_t>(width));
  w.u32(static_cast<uint32_t>(height));
  w.u16(planes);
  w.u16(bitCount);
  w.u32(compression);
  w.u32(sizeImage);
  w.u32(static_cast<uint32_t>(xPelsPerMeter));
  w.u32(static_cast<uint32_t>(yPelsPerMeter));
  w.u32(clrUsed);
  w.u32(clrImportant);
}

VideoFormat VideoFormat::parse(const uint8_t* p) {
  ByteReader r(p);
  VideoFormat f;
  f.id = r.u32();
  f.chunkSize = r.u32();
  f.biSize = r.u32();
  f.width = r.i32();
  f.height = r.i32();
  f.planes = r.u16();
  f.bitCount = r.u16();
  f.compression = r.u32();
  f.sizeImage = r.u32();
  f.xPelsPerMeter = r.i32();
  f.yPelsPerMeter = r.i32();
  f.clrUsed = r.u32();
  f.clrImportant = r.u32();
  return f;
}

// 8 + 2 + 2 + 4 + 4 + 2 + 2 + 2 = 26 bytes, kSize; the extraSize bytes that follow the record are
// not written here.
void AudioFormat::put(ByteWriter& w) const {
  w.u32(id);
  w.u32(chunkSize);
  w.u16(formatTag);
  w.u16(channels);
  w.u32(samplesPerSec);
  w.u32(avgBytesPerSec);
  w.u16(blockAlign);
  w.u16(bitsPerSample);
  w.u16(extraSize);
}

AudioFormat AudioFormat::parse(const uint8_t* p) {
  ByteReader r(p);
  AudioFormat f;
  f.id = r.u32();
  f.chunkSize = r.u32();
  f.formatTag = r.u16();
  f.channels = r.u16();
  f.samplesPerSec = r.u32();
  f.avgBytesPerSec = r.u32();
  f.blockAlign = r.u16();
  f.bitsPerSample = r.u16();
  f.extraSize = r.u16();
  return f;
}

void IndexEntry::put(ByteWriter& w) const {
  w.u32(chunkId);
  w.u32(flags);
  w.u32(offset);
  w.u32(size);
}

IndexEntry IndexEntry::parse(const uint8_t* p) {
  IndexEntry e;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The file's byte order: one copy (the index of an hour holds 90,000).
  static_assert(sizeof(IndexEntry) == kSize, "four packed 32-bit fields");
  // On a little-endian host the struct's four fields already match the file bytes, and the
  // static_assert rules out padding.
  std::memcpy(&e, p, kSize);
#else
  ByteReader r(p);
  e.chunkId = r.u32();
  e.flags = r.u32();
  e.offset = r.u32();
  e.size = r.u32();
#endif
  return e;
}

// A pointer into the static table, valid for the whole program, or null for a rate the table does
// not list.
const AacConfig* findAacConfig(uint32_t sampleRate) {
  for (const AacConfig& row : kAacTable) {
    if (row.sampleRate == sampleRate) return &row;
  }
  return nullptr;
}

}  // namespace avi
