// The description of one opened recording, `media_client::Result`, as the
// media client fills it from the media server's file information and the
// producer library from a recorded file, with its text form for log lines.
//
// Every record is a plain value: copying copies the codec data and lists.
// Durations have microsecond resolution.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "export_server/media_types/codec.h"

namespace media_client {

using duration_t = boost::posix_time::time_duration;

// One span of a stream. Only the four named fields are read or printed;
// `extra` is carried and copied as it stands.
struct RangeInfo {
  uint32_t first = 0;
  uint32_t last = 0;
  duration_t begin{0, 0, 0};
  duration_t end{0, 0, 0};
  std::array<uint8_t, 16> extra{};
};

struct VideoInfo {
  int32_t codec = video::none;
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0.0;
  uint32_t frame_quantity = 0;
  std::vector<uint8_t> codec_data;  // as the server sends it (H.264: parameter sets)
  uint32_t time_base = 0;
  uint32_t max_size_of_frame = 0;
  uint32_t max_size_of_gop = 0;
  int32_t gop = 0;
  std::vector<RangeInfo> ranges;
  duration_t duration{0, 0, 0};
  uint8_t id = 0;
};

struct AudioInfo {
  int32_t codec = audio::none;
  int32_t channel_quantity = 0;
  int32_t sampling_frequency = 0;
  uint32_t frame_quantity = 0;
  int32_t bits_per_sample = 0;
  uint32_t time_base = 0;
  uint8_t id = 0;
  std::vector<RangeInfo> ranges;
  duration_t duration{0, 0, 0};  // never printed
};

// Outcome of an open, kept in Result::status.
enum open_status_t : int32_t {
  opened = 0,
  server_not_found = 1,  // error holds the transport's code of the failed connect
  file_not_found = 2,    // missing or not supported
};

struct Result {
  duration_t duration{0, 0, 0};
  VideoInfo video;
  AudioInfo audio;
  std::vector<VideoInfo> streams;  // further video streams
  int32_t status = opened;
  int32_t error = 0;
};

// Text forms. Neither status nor error is part of a Result's text.
std::ostream& operator<<(std::ostream& os, const RangeInfo& range);
std::ostream& operator<<(std::ostream& os, const VideoInfo& info);
std::ostream& operator<<(std::ostream& os, const AudioInfo& info);
std::ostream& operator<<(std::ostream& os, const Result& result);
std::string to_string(const Result& result);

// The open result line: the text form for status 0, "server_not_found" for
// 1, "file_not_foun" for 2, else "an unknown error( <error> )".
std::string open_result_text(const Result& result);

}  // namespace media_client
