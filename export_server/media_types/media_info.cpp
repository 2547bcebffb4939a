/*
 * Renders the media description records as multi-line log text. Each record type has a stream
 * operator. VideoInfo and AudioInfo print their scalar fields one per line, then their ranges
 * through writeList. Result nests them and prints either the single video block or the streams
 * list. to_string and open_result_text build strings on top of that operator for callers that want
 * a value rather than a stream.
 */
#include "export_server/media_types/media_info.h"

#include <ostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_io.hpp>

namespace media_client {
namespace {

// Literal text written around and between list items. The two instances differ only in item indent
// and in whether the closing bracket is followed by a newline.
struct ListStyle {
  const char* prefix;
  const char* indent;
  const char* separator;
  const char* suffix;
};

constexpr ListStyle kRangeList{"[\n", "    ", ",\n", "\n]"};
constexpr ListStyle kStreamList{"[\n", "", ",\n", "\n]\n"};

template <typename T>
void writeList(std::ostream& os, const std::vector<T>& items, const ListStyle& style) {
  os << style.prefix;
  // An empty list still gets its brackets, with the word empty between them, so a fresh record's
  // ranges print as "[\nempty\n]".
  if (items.empty()) {
    os << "empty";
  } else {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != 0) os << style.separator;
      os << style.indent << items[i];
    }
  }
  os << style.suffix;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RangeInfo& range) {
  return os << "[ " << range.first << ", " << range.last << " | " << range.begin << ", "
            << range.end << " ]";
}

std::ostream& operator<<(std::ostream& os, const VideoInfo& info) {
  // id is uint8_t, which a stream would write as a character; the cast makes 65 print as 65 rather
  // than 'A'.
  os << "  id: " << static_cast<unsigned>(info.id) << '\n'
     << "  duration: " << info.duration << '\n'
     << "  codec: " << video::codec_name(info.codec) << " (" << info.codec << ")" << '\n'
     << "  resolution(w x h): " << info.width << " x " << info.height << '\n'
     << "  edata: " << info.codec_data.size() << '\n'
     << "  fps: " << info.fps << '\n'
     << "  frame quantity: " << info.frame_quantity << '\n'
     << "  time base: " << info.time_base << '\n'
     << "  max_size_of_frame: " << info.max_size_of_frame << '\n'
     << "  max_size_of_gop: " << info.max_size_of_gop << '\n'
     << "  gop: " << info.gop << '\n'
     << "  ranges: " << info.ranges.size() << '\n';
  writeList(os, info.ranges, kRangeList);
  return os;
}

std::ostream& operator<<(std::ostream& os, const AudioInfo& info) {
  os << "  codec: " << audio::codec_name(info.codec) << " (" << info.codec << ")" << '\n'
     << "  sampling frequency: " << info.sampling_frequency << '\n'
     << "  bits per sample: " << info.bits_per_sample << '\n'
     << "  channel quantity: " << info.channel_quantity << '\n'
     << "  frame quantity: " << info.frame_quantity << '\n'
     << "  time base: " << info.time_base << '\n'
     << "  id: " << static_cast<unsigned>(info.id) << '\n'
     << "  ranges: " << info.ranges.size() << '\n';
  writeList(os, info.ranges, kRangeList);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Result& result) {
  os << '\n' << "source duration: " << result.duration << '\n';
  // A Result with any further streams prints only the streams list, and its video member is not
  // printed at all.
  if (result.streams.empty()) {
    os << "video info: " << '\n' << result.video << '\n';
  } else {
    os << "streams:";
    writeList(os, result.streams, kStreamList);
  }
  os << "audio info: " << '\n' << result.audio << '\n';
  return os;
}

std::string to_string(const Result& result) {
  std::ostringstream os;
  os << result;
  return os.str();
}

std::string open_result_text(const Result& result) {
  switch (result.status) {
    // Status 0 gives the whole text form, so an opened result logs its full description.
    case opened: return to_string(result);
    case server_not_found: return "server_not_found";
    case file_not_found: return "file_not_foun";
    default: return "an unknown error( " + std::to_string(result.error) + " )";
  }
}

}  // namespace media_client
