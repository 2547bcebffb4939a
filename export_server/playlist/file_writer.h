// media::FileWriter: writes the frames of one export into one output file
// with libavformat, without decoding or encoding anything (a remux). The
// container follows from the file name's extension (MP4 for ".mp4").
//
// The streams are described from the recording itself: H.264 of the
// description's size (or, when the description has none, the size in the
// codec data's sequence parameter set) with its codec data (the parameter
// sets) as the stream's extra data, and, when the recording has AAC audio
// with a sample rate and either frames or channels, an AAC stream whose
// AudioSpecificConfig is built from its sample rate and channel count. No
// encoder is opened, so nothing replaces these parameters.
//
// The file is written under its partial name ("<name>.part",
// media_types/partial_file.h) and takes its own name only once its close
// has written it whole and synced it to disk: a reader never finds a
// half-written file under that name, not even after a power cut (a run that
// is killed, or whose file cannot be finished, leaves the partial one).
//
// Call order: open once, then any number of writes, then close. Every
// failure throws std::runtime_error; a message with an FFmpeg result code
// ends in " where <code> means <FFmpeg's text>". One thread uses a writer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "export_server/media_types/media_info.h"

struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;

namespace media {

class FileWriter {
 public:
  FileWriter();
  // Frees what the writer holds; does not close (no trailer is written).
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Creates the partial file of file_name (and its missing parent folders) and
  // writes the header; the container follows from file_name. Only H.264 video is accepted ("<n> !=
  // h264"); audio other than AAC is dropped with a warning in the service log.
  void open(std::string file_name, media_client::Result description);
  // One video packet, pts = dts in ms. Key frames are prefixed with the
  // current codec data. A pts that does not rise above the last one is
  // moved just past it, so no frame is refused for its time.
  void write_video(const uint8_t* data, uint32_t size, bool key, int64_t pts_ms);
  // One audio packet, or nothing when the file has no audio stream or the
  // data are empty. Times that continue the previous frame within half a
  // frame are laid exactly one frame after it.
  void write_audio(const uint8_t* data, uint32_t size, int64_t pts_ms);
  // Writes the trailer, closes the file, syncs it to disk, renames it to
  // the name given to open and syncs its folder; nothing when not opened.
  // Throws when the trailer cannot be written, the file not closed (a full
  // disk), not synced or not renamed: the file is then closed, broken, and
  // keeps its partial name. A failed sync of the folder throws too ("Could
  // not write the name of <file> to disk: <reason>"), the file then under
  // its own name.
  void close();

  bool opened() const { return opened_; }
  // Prefix of every later key frame; the stream's extra data keep the value
  // they had at open.
  std::vector<uint8_t> codec_data;

 private:
  void add_video_stream(const media_client::VideoInfo& video);
  void add_audio_stream(const media_client::AudioInfo& audio);
  void write_packet(AVStream* stream, const uint8_t* prefix, size_t prefix_size,
                    const uint8_t* data, uint32_t size, int64_t pts, bool key);

  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  std::string file_name_;
  const AVOutputFormat* output_format_ = nullptr;
  AVFormatContext* format_context_ = nullptr;
  int have_video_ = 0;
  int have_audio_ = 0;
  bool opened_ = false;
  uint32_t bytes_since_flush_ = 0;
  int64_t last_video_pts_ = INT64_MIN;  // ms
  int64_t last_audio_pts_ = INT64_MIN;  // samples
  int audio_rate_ = 0;
};

// FFmpeg's log callback: every message goes to the service log at DEBUG
// (4) when the log admits that level. Installed once per process with
// install_ffmpeg_logs (av_log_set_callback, level AV_LOG_WARNING).
void ffmpeg_logs(void* context, int level, const char* format, va_list args);
void install_ffmpeg_logs();

// The picture size in the first sequence parameter set of H.264 codec data
// (start codes or avcC), cropping applied; false when there is none or it
// cannot be read.
bool h264_picture_size(const std::vector<uint8_t>& codec_data, int* width, int* height);

// The AAC-LC AudioSpecificConfig for a sample rate and channel count (an
// explicit 24-bit rate when it has no table index).
std::vector<uint8_t> aac_audio_specific_config(int sample_rate, int channels);

}  // namespace media
