// Real encoded media for tests: H.264 access units and raw AAC frames made
// with the ffmpeg command line, and a shell-command runner for the media
// tools (ffprobe, gst-launch-1.0).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace test_support {

// Runs a shell command; its standard output, and its exit status through
// `status` (-1 when it could not be run).
inline std::string runCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

struct AccessUnit {
  std::vector<uint8_t> data;  // Annex B, without the access unit delimiter
  bool key = false;
};

struct H264Sample {
  std::vector<uint8_t> parameterSets;  // SPS and PPS with start codes
  std::vector<AccessUnit> frames;
};

// Start offsets of the NALs (after each 00 00 01) of an Annex B stream.
inline std::vector<size_t> nalStarts(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  return starts;
}

// H.264 test pattern of the given size and rate: one key frame a second, no
// B-frames. Empty frames when ffmpeg fails.
inline H264Sample makeH264(const TempDir& dir, double seconds, int fps = 25,
                           const std::string& size = "320x240") {
  const std::string file = dir.file("sample.h264");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size +
                          ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
                          " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g " +
                          std::to_string(fps) + " -x264-params aud=1 -f h264 " + file;
  H264Sample sample;
  int status = 0;
  runCommand(cmd, &status);
  if (status != 0) return sample;
  const std::string bytes = readFile(file);
  const std::vector<uint8_t> s(bytes.begin(), bytes.end());
  const std::vector<size_t> starts = nalStarts(s);
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k] - 3;
    if (begin > 0 && s[begin - 1] == 0) --begin;
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    if (k + 1 < starts.size() && end > 0 && s[end - 1] == 0) --end;
    const int type = s[starts[k]] & 0x1F;
    if (type == 9) {
      sample.frames.emplace_back();
      continue;
    }
    if (sample.frames.empty()) sample.frames.emplace_back();
    AccessUnit& unit = sample.frames.back();
    unit.data.insert(unit.data.end(), s.begin() + begin, s.begin() + end);
    if (type == 5) unit.key = true;
    if ((type == 7 || type == 8) && sample.frames.size() == 1) {
      sample.parameterSets.insert(sample.parameterSets.end(), s.begin() + begin, s.begin() + end);
    }
  }
  return sample;
}

// Raw AAC-LC frames (ADTS headers removed), one channel.
inline std::vector<std::vector<uint8_t>> makeAac(const TempDir& dir, double seconds,
                                                 int sampleRate) {
  const std::string file = dir.file("sample.aac");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                          std::to_string(sampleRate) + " -t " + std::to_string(seconds) +
                          " -ac 1 -c:a aac -b:a 64k -f adts " + file;
  std::vector<std::vector<uint8_t>> frames;
  int status = 0;
  runCommand(cmd, &status);
  if (status != 0) return frames;
  const std::string bytes = readFile(file);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  while (at + 7 <= bytes.size() && p[at] == 0xFF && (p[at + 1] & 0xF0) == 0xF0) {
    const size_t header = (p[at + 1] & 1) ? 7 : 9;
    const size_t length = (size_t(p[at + 3] & 3) << 11) | (size_t(p[at + 4]) << 3) | (p[at + 5] >> 5);
    if (length < header || at + length > bytes.size()) break;
    frames.emplace_back(p + at + header, p + at + length);
    at += length;
  }
  return frames;
}

}  // namespace test_support
