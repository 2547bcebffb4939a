// Test support for the writer's and the playlist's output files: what the
// real ffprobe and ffmpeg see in them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/media_samples.h"

namespace media::probe {

struct Packet {
  int64_t pts = 0;  // in the unit asked for (1000: milliseconds)
  int64_t dts = 0;
  bool key = false;
};

// "pts,dts" with ",K" for a key frame.
inline std::string text(const Packet& p) {
  return std::to_string(p.pts) + "," + std::to_string(p.dts) + (p.key ? ",K" : "");
}

// Every packet of one stream ("v" or "a"), times scaled from the stream's
// time base to `unit` per second.
inline std::vector<Packet> packets(const std::string& file, const char* stream,
                                   int64_t unit = 1000) {
  using test_support::runCommand;
  const std::string select = " -v error -select_streams " + std::string(stream);
  const std::string base =
      runCommand("ffprobe" + select + " -show_entries stream=time_base -of csv=p=0 " + file);
  std::vector<Packet> out;
  const auto slash = base.find('/');
  if (slash == std::string::npos) return out;
  const int64_t num = std::stoll(base.substr(0, slash)), den = std::stoll(base.substr(slash + 1));
  std::istringstream in(
      runCommand("ffprobe" + select + " -show_entries packet=pts,dts,flags -of csv=p=0 " + file));
  for (std::string line; std::getline(in, line);) {
    long pts = 0, dts = 0;
    char flags[8] = {0};
    if (std::sscanf(line.c_str(), "%ld,%ld,%7s", &pts, &dts, flags) == 3) {
      out.push_back({pts * num * unit / den, dts * num * unit / den, flags[0] == 'K'});
    }
  }
  return out;
}

// "key=value" lines of the stream's entries; empty without such a stream.
inline std::string stream(const std::string& file, const char* stream, const char* entries) {
  return test_support::runCommand("ffprobe -v error -select_streams " + std::string(stream) +
                                  " -show_entries stream=" + entries +
                                  " -of default=noprint_wrappers=1 " + file);
}

inline double duration(const std::string& file, const char* which) {
  const std::string d = test_support::runCommand("ffprobe -v error -select_streams " +
                                                 std::string(which) +
                                                 " -show_entries stream=duration -of csv=p=0 " + file);
  return d.empty() ? 0 : std::stod(d);
}

// A full decode with ffmpeg -xerror: no error text and exit status 0.
inline bool decodesCleanly(const std::string& file) {
  int status = -1;
  const std::string errors = test_support::runCommand(
      "ffmpeg -v error -xerror -i " + file + " -f null - 2>&1", &status);
  EXPECT_EQ(errors, "");
  return status == 0;
}

}  // namespace media::probe
