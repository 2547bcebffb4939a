/*
 * Table test of the parameter-set search over small hand-built buffers, followed by a check of how
 * each codec's NAL header byte maps to a type.
 */
#include "playback/avi/start_code.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace avi;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

TEST(StartCode, ParameterSetBlocks) {
  struct Case {
    const char* name;
    bool hevc;
    std::vector<uint8_t> data;
    bool found;
    size_t begin;
    size_t length;
  };
  // In "sei first" the SPS start code 00 00 00 01 begins at 5 and the IDR's begins at 16, so the
  // block is 5 to 16, length 11. In the HEVC case the 00 00 01 at 16 ends the block at 16. "pps
  // before sps" fails because no PPS follows the SPS.
  const std::vector<Case> cases = {
      {"sps pps alone, four-byte codes", false,
       bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}), true, 0, 13},
      {"sei first, idr after", false,
       bytes({0, 0, 1, 0x06, 9, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 7}), true,
       5, 11},
      {"sps without pps", false, bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 2}), false, 0, 0},
      {"pps before sps", false, bytes({0, 0, 1, 0x68, 1, 0, 0, 1, 0x67, 2}), false, 0, 0},
      {"no start code", false, bytes({0x67, 0x68, 1, 2}), false, 0, 0},
      {"too short", false, bytes({0, 0}), false, 0, 0},
      {"hevc vps sps pps", true,
       bytes({0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1}), true, 0,
       16},
      {"hevc without pps", true, bytes({0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1}), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRange block;
    const bool found = c.hevc ? findHevcParameterSets(c.data.data(), c.data.size(), &block)
                              : findH264ParameterSets(c.data.data(), c.data.size(), &block);
    EXPECT_EQ(found, c.found);
    if (found) {
      EXPECT_EQ(block.begin, c.begin);
      EXPECT_EQ(block.length, c.length);
    }
  }
}

TEST(StartCode, NalTypes) {
  EXPECT_EQ(h264NalType(0x67), 7);
  EXPECT_EQ(h264NalType(0x65), 5);
  EXPECT_EQ(hevcNalType(0x40), 32);
  EXPECT_EQ(hevcNalType(0x26), 19);
}

}  // namespace
