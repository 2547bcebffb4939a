// Start-code scanners over Annex B codec data: find the H.264 (SPS, PPS) or
// HEVC (VPS, SPS, PPS) parameter-set block in a recording's codec data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace avi {

// Position just after the first 00 00 01 at or after `from` that is followed
// by at least one byte (the NAL header byte); `size` when there is none or
// the buffer is shorter than 3 bytes.
size_t findStartCode(const uint8_t* data, size_t size, size_t from);

int h264NalType(uint8_t header);
int hevcNalType(uint8_t header);

struct ByteRange {
  size_t begin = 0;
  size_t length = 0;
};

// The block from the first parameter set's start code (with a leading zero
// byte of a four-byte start code) to the start code that follows the last
// parameter set, or to the end. False when the parameter sets are not there:
// H.264 needs a NAL of type 7 followed by one of type 8; HEVC a NAL of type 32
// followed by types 33 and 34.
bool findH264ParameterSets(const uint8_t* data, size_t size, ByteRange* block);
bool findHevcParameterSets(const uint8_t* data, size_t size, ByteRange* block);

}  // namespace avi
