/*
 * Scans Annex B data for 00 00 01 start codes and uses them to cut out a run of parameter-set NALs
 * of given types in a given order. The H.264 and HEVC entry points differ only in how a NAL header
 * byte maps to a type and in the list of types they require.
 */
#include "playback/avi/start_code.h"

#include <initializer_list>

namespace avi {

namespace {

using NalTypeOf = int (*)(uint8_t);

// The start of the start code whose NAL header is at `nal`, extended back
// over zero bytes, but not before `floor`.
size_t startCodeBegin(const uint8_t* data, size_t nal, size_t floor) {
  // nal - 3 is the first zero of 00 00 01; for 00 00 00 01 at 0, nal is 4, begin starts at 1 and
  // then extends back to 0.
  size_t begin = nal - 3;
  while (begin > floor && data[begin - 1] == 0) --begin;
  return begin;
}

bool findParameterSets(const uint8_t* data, size_t size, NalTypeOf typeOf,
                       std::initializer_list<int> types, ByteRange* block) {
  if (data == nullptr || size < 3) return false;
  const int first = *types.begin();
  size_t nal = findStartCode(data, size, 0);
  while (nal < size && typeOf(data[nal]) != first) nal = findStartCode(data, size, nal);
  if (nal >= size) return false;
  const size_t begin = startCodeBegin(data, nal, 0);
  size_t last = nal;
  for (auto type = types.begin() + 1; type != types.end(); ++type) {
    last = findStartCode(data, size, last);
    if (last >= size || typeOf(data[last]) != *type) return false;
  }
  const size_t next = findStartCode(data, size, last);
  // The block ends at the next start code, pulled back over its leading zeros but never before the
  // last parameter set's header.
  const size_t end = next >= size ? size : startCodeBegin(data, next, last);
  block->begin = begin;
  block->length = end - begin;
  return true;
}

}  // namespace

size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
  if (data == nullptr || size < 3) return size;
  for (size_t i = from; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i + 3;
  }
  return size;
}

// Takes the low 5 bits of the header byte, so 0x67 gives 7.
int h264NalType(uint8_t header) { return header & 0x1F; }

// Takes bits 1 to 6 of the header byte, so 0x40 gives 32.
int hevcNalType(uint8_t header) { return (header >> 1) & 0x3F; }

bool findH264ParameterSets(const uint8_t* data, size_t size, ByteRange* block) {
  return findParameterSets(data, size, h264NalType, {7, 8}, block);
}

bool findHevcParameterSets(const uint8_t* data, size_t size, ByteRange* block) {
  return findParameterSets(data, size, hevcNalType, {32, 33, 34}, block);
}

}  // namespace avi
