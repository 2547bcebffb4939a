/*
 * Remuxes an export's H.264 packets, and optionally AAC packets, into one container file through
 * libavformat. It also holds an H.264 sequence parameter set reader and an AAC config builder,
 * which fill gaps in the stream description. open checks and patches the description, allocates
 * the output context, adds the streams and writes the header to the partial file. write_video and
 * write_audio share one interleaving muxer, and each keeps its own last timestamp so times always
 * rise. close writes the trailer, syncs the file and renames it. The context, stream and format
 * pointers live from open until the writer is destroyed.
 */
#include "export_server/playlist/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "common/process_log.h"
#include "export_server/media_types/partial_file.h"

namespace media {
namespace {

// Once this many video payload bytes have been written since the last flush, write_video asks the
// muxer to flush.
constexpr uint32_t kFlushEvery = 1048576;
// Samples per AAC-LC frame. It is also the step write_audio uses between consecutive audio
// timestamps.
constexpr int kAacFrameSamples = 1024;
// Requested video time base. write_video rescales against the stream's time base as it stands
// after the header, since the muxer may replace it.
constexpr AVRational kMilliseconds{1, 1000};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

[[noreturn]] void fail(const std::string& message, int code) {
  char text[512] = {0};
  av_strerror(code, text, sizeof text);
  fail(message + " where " + std::to_string(code) + " means " + text);
}

// fsync of a file or folder by its name; a failure throws the message
// followed by the system's text.
void sync_to_disk(const std::string& path, const std::string& message) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(message + std::strerror(errno));
  const bool synced = ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it, so the message reports fsync's own
  // failure.
  const int error = errno;
  ::close(fd);
  if (!synced) fail(message + std::strerror(error));
}

// Any number outside the table yields AV_CODEC_ID_NONE, which makes add_video_stream throw.
AVCodecID videoCodecId(int32_t codec) {
  switch (codec) {
    case video::jpeg: return AV_CODEC_ID_MJPEG;
    case video::mpeg: return AV_CODEC_ID_MPEG4;
    case video::h264: return AV_CODEC_ID_H264;
    case video::h265: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_NONE;
  }
}

AVCodecID audioCodecId(int32_t codec) {
  switch (codec) {
    // pcm is declared as unsigned 8-bit samples.
    case audio::pcm: return AV_CODEC_ID_PCM_U8;
    case audio::g711u: return AV_CODEC_ID_PCM_MULAW;
    case audio::g711a: return AV_CODEC_ID_PCM_ALAW;
    case audio::g726: return AV_CODEC_ID_ADPCM_G726;
    case audio::aac: return AV_CODEC_ID_AAC;
    default: return AV_CODEC_ID_NONE;
  }
}

// Extra data in a buffer FFmpeg owns (and frees with the parameters).
void setExtraData(AVCodecParameters* par, const std::vector<uint8_t>& data) {
  // Empty data leave extradata null and extradata_size zero.
  if (data.empty()) return;
  // av_mallocz zeroes the padding bytes that FFmpeg requires after extra data.
  par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) fail("Could not allocate extra data");
  std::memcpy(par->extradata, data.data(), data.size());
  par->extradata_size = static_cast<int>(data.size());
}

// Reads the bits of an H.264 parameter set (emulation prevention bytes
// removed); every read past the end fails.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Reads n bits, most significant first. When the data run out it returns false and leaves out
  // untouched, but the position stays past the bits already consumed.
  bool bits(int n, uint32_t* out) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (position_ >= bytes_.size() * 8) return false;
      value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    *out = value;
    return true;
  }
  // Unsigned Exp-Golomb: counts the zeros before the first 1 bit, then reads that many more bits,
  // giving value = 2^zeros - 1 + rest. Example: bits 00101 give zeros 2 and rest 01, so the value
  // is 3 + 1 = 4. More than 31 zeros fails, which keeps the result within 32 bits.
  bool ue(uint32_t* out) {
    int zeros = 0;
    uint32_t bit = 0;
    while (true) {
      if (!bits(1, &bit)) return false;
      if (bit == 1) break;
      if (++zeros > 31) return false;
    }
    uint32_t rest = 0;
    if (!bits(zeros, &rest)) return false;
    *out = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
  }
  // Signed Exp-Golomb: odd codes become positive and even codes zero or negative; codes 1, 2, 3, 4
  // give 1, -1, 2, -2.
  bool se(int64_t* out) {
    uint32_t code = 0;
    if (!ue(&code)) return false;
    *out = code % 2 == 1 ? int64_t{code} / 2 + 1 : -(int64_t{code} / 2);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// The first sequence parameter set's payload (after the NAL header) in
// start-code (Annex B) or avcC codec data, without emulation prevention.
std::vector<uint8_t> spsPayload(const std::vector<uint8_t>& data) {
  size_t begin = 0, end = 0;
  if (data.size() > 8 && data[0] == 1) {
    // avcC: version, profile, compatibility, level, length size, SPS count,
    // then each SPS with a 16-bit length.
    begin = 8;
    // Bytes 6 and 7 hold the first SPS length, big-endian. For example, 00 19 gives end = 8 + 25 =
    // 33, clipped to the data's size.
    end = std::min(data.size(), begin + (size_t{data[6]} << 8 | data[7]));
  } else {
    for (size_t i = 0; i + 3 < data.size(); ++i) {
      // Annex B: takes the first 00 00 01 start code whose NAL header, with its low five bits as
      // the type, has type 7.
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) {
        begin = i + 3;
        end = begin + 1;
        // The SPS ends before the next 00 00 00 or 00 00 01, or at the data's end when neither
        // follows.
        while (end + 2 < data.size() &&
               !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] <= 1))
          ++end;
        if (end + 2 >= data.size()) end = data.size();
        break;
      }
    }
  }
  std::vector<uint8_t> out;
  // The result is empty when no SPS was found or the avcC entry's header is not type 7. Copying
  // starts at begin + 1, which skips the one-byte NAL header.
  if (begin >= end || (data[begin] & 0x1F) != 7) return out;
  int zeros = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    // A 03 after two zeros is an emulation prevention byte: it is dropped and the zero count
    // restarts, so 00 00 03 01 becomes 00 00 01.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

// Creates the output's missing parent folders. Errors are only logged, so open carries on.
void ensureFolder(const std::string& fileName) {
  if (fileName.empty()) return;
  try {
    const std::filesystem::path folder = std::filesystem::path(fileName).parent_path();
    if (folder.empty()) return;
    std::error_code status;
    if (!std::filesystem::exists(folder, status)) std::filesystem::create_directories(folder);
  } catch (const std::exception& e) {
    logError("failed file dir cheking becase %s", e.what());
  }
}

bool skipScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta = 0;
      if (!r.se(&delta)) return false;
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

}  // namespace

bool h264_picture_size(const std::vector<uint8_t>& codec_data, int* width, int* height) {
  BitReader r(spsPayload(codec_data));
  uint32_t profile = 0, skipped = 0, chroma = 1, separatePlanes = 0, flag = 0;
  // profile_idc, then 16 bits holding the constraint flags and the level, then the SPS id.
  if (!r.bits(8, &profile) || !r.bits(16, &skipped) || !r.ue(&skipped)) return false;
  // Profiles in this list carry chroma format, bit depths and scaling matrices ahead of the fields
  // common to all profiles. For any other profile, chroma keeps its default of 1 (4:2:0).
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                           118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
      std::end(kHighProfiles)) {
    if (!r.ue(&chroma) || chroma > 3) return false;
    if (chroma == 3 && !r.bits(1, &separatePlanes)) return false;
    // Luma and chroma bit depths, the transform bypass flag, then the scaling-matrix-present flag.
    if (!r.ue(&skipped) || !r.ue(&skipped) || !r.bits(1, &skipped) || !r.bits(1, &flag))
      return false;
    // 4:4:4 (chroma 3) has 12 lists and other formats 8; the first 6 are 4x4 (16 entries), the
    // rest 8x8 (64).
    for (int i = 0; flag == 1 && i < (chroma == 3 ? 12 : 8); ++i) {
      uint32_t present = 0;
      if (!r.bits(1, &present) || (present == 1 && !skipScalingList(r, i < 6 ? 16 : 64)))
        return false;
    }
  }
  uint32_t pocType = 0;
  // Frame number size, then the picture order count type, whose value decides which fields follow.
  if (!r.ue(&skipped) || !r.ue(&pocType)) return false;
  if (pocType == 0) {
    if (!r.ue(&skipped)) return false;
  } else if (pocType == 1) {
    int64_t offset = 0;
    uint32_t cycle = 0;
    // The cycle length is capped at 255, the largest the standard allows, before it drives the
    // loop of reads.
    if (!r.bits(1, &skipped) || !r.se(&offset) || !r.se(&offset) || !r.ue(&cycle) || cycle > 255)
      return false;
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!r.se(&offset)) return false;
    }
  }
  uint32_t widthMbs = 0, heightUnits = 0, frameMbsOnly = 0, cropping = 0;
  // Reference frame count, gaps flag, then width in macroblocks minus 1 and height in map units
  // minus 1.
  if (!r.ue(&skipped) || !r.bits(1, &skipped) || !r.ue(&widthMbs) || !r.ue(&heightUnits) ||
      !r.bits(1, &frameMbsOnly)) {
    return false;
  }
  // Streams that may be interlaced carry one more flag here.
  if (frameMbsOnly == 0 && !r.bits(1, &skipped)) return false;
  if (!r.bits(1, &skipped) || !r.bits(1, &cropping)) return false;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  for (int i = 0; cropping == 1 && i < 4; ++i) {
    if (!r.ue(&crop[i])) return false;
  }
  // Without frame_mbs_only each map unit covers two macroblock rows, which doubles both the height
  // and the vertical crop step.
  const int64_t fieldFactor = 2 - static_cast<int64_t>(frameMbsOnly);
  const bool monochrome = chroma == 0 || separatePlanes == 1;
  const int64_t cropX = monochrome || chroma == 3 ? 1 : 2;
  const int64_t cropY = (monochrome || chroma != 1 ? 1 : 2) * fieldFactor;
  // Example: progressive 4:2:0 with widthMbs 119, heightUnits 67 and bottom crop 4 gives w = 120 *
  // 16 = 1920 and h = 68 * 16 - 2 * 4 = 1080.
  const int64_t w = (int64_t{widthMbs} + 1) * 16 - cropX * (int64_t{crop[0]} + crop[1]);
  const int64_t h =
      (int64_t{heightUnits} + 1) * 16 * fieldFactor - cropY * (int64_t{crop[2]} + crop[3]);
  constexpr int64_t kLargest = 16384;
  // Sizes outside 1..16384 give false, and open then keeps the description's own size.
  if (w <= 0 || h <= 0 || w > kLargest || h > kLargest) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

std::vector<uint8_t> aac_audio_specific_config(int sample_rate, int channels) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  // Index 15 means the rate has no table entry, which adds an explicit 24-bit rate to the config.
  int index = 15;
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  // Channel counts 1..7 are used as they are, 8 maps to configuration 7, and any other count to 1.
  const int channelConfig = channels >= 1 && channels <= 7 ? channels : (channels == 8 ? 7 : 1);
  // object type 2 (AAC-LC): 5 bits; rate index: 4 bits [+ 24-bit rate];
  // channel configuration: 4 bits; then three zero bits.
  uint64_t bits = 2;
  int count = 5;
  bits = bits << 4 | static_cast<uint64_t>(index);
  count += 4;
  if (index == 15) {
    bits = bits << 24 | (static_cast<uint64_t>(sample_rate) & 0xFFFFFF);
    count += 24;
  }
  bits = bits << 4 | static_cast<uint64_t>(channelConfig);
  count += 4;
  bits <<= 3;
  count += 3;
  // Example: 48000 Hz stereo has index 3, giving 5 + 4 + 4 + 3 = 16 bits 00010 0011 0010 000, i.e.
  // bytes 0x11 0x90; an explicit rate makes 40 bits, 5 bytes.
  const int bytes = (count + 7) / 8;
  bits <<= bytes * 8 - count;
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (bytes - 1 - i)));
  return out;
}

FileWriter::FileWriter() = default;

FileWriter::~FileWriter() {
  if (format_context_ != nullptr) {
    // A writer that was not closed leaves its file without a trailer, but
    // must not leak the file handle.
    if (output_format_ != nullptr && !(output_format_->flags & AVFMT_NOFILE)) {
      avio_closep(&format_context_->pb);
    }
    avformat_free_context(format_context_);
  }
}

void FileWriter::add_video_stream(const media_client::VideoInfo& video) {
  const AVCodecID id = videoCodecId(video.codec);
  if (id == AV_CODEC_ID_NONE) fail("video codec can't be none");
  video_stream_ = avformat_new_stream(format_context_, nullptr);
  if (video_stream_ == nullptr) fail("Could not allocate stream");
  // The id is the stream's position among the streams added so far.
  video_stream_->id = static_cast<int>(format_context_->nb_streams) - 1;
  video_stream_->time_base = kMilliseconds;
  AVCodecParameters* par = video_stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = id;
  par->width = video.width;
  par->height = video.height;
  par->format = AV_PIX_FMT_YUV420P;
  // Extra data come from the member codec_data, which open sets from the description just before
  // this call.
  setExtraData(par, codec_data);
  // Rates outside (0, 1000) leave avg_frame_rate unset; av_d2q turns 12.5 into 25/2.
  if (video.fps > 0 && video.fps < 1000) {
    video_stream_->avg_frame_rate = av_d2q(video.fps, 100000);
  }
}

void FileWriter::add_audio_stream(const media_client::AudioInfo& audio) {
  const AVCodecID id = audioCodecId(audio.codec);
  if (id == AV_CODEC_ID_NONE) fail("audio codec can't be none");
  audio_stream_ = avformat_new_stream(format_context_, nullptr);
  if (audio_stream_ == nullptr) fail("Could not allocate stream");
  audio_stream_->id = static_cast<int>(format_context_->nb_streams) - 1;
  audio_rate_ = audio.sampling_frequency;
  // The requested time base is one sample, so write_audio's sample counts pass through unchanged
  // unless the muxer replaces it.
  audio_stream_->time_base = AVRational{1, audio_rate_};
  AVCodecParameters* par = audio_stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = id;
  par->sample_rate = audio_rate_;
  par->frame_size = kAacFrameSamples;
  // A missing channel count is taken as mono, both for the layout and for the AudioSpecificConfig.
  const int channels = audio.channel_quantity > 0 ? audio.channel_quantity : 1;
  av_channel_layout_default(&par->ch_layout, channels);
  setExtraData(par, aac_audio_specific_config(audio_rate_, channels));
}

void FileWriter::open(std::string file_name, media_client::Result description) {
  // Cleared first, so a throw anywhere below leaves the writer not opened and close does nothing.
  opened_ = false;
  ensureFolder(file_name);
  if (description.video.codec != video::h264) {
    fail(std::to_string(description.video.codec) + " != h264");
  }
  // audio::none passes unchanged. Any other non-AAC codec resets audio to a default AudioInfo,
  // whose codec is none, so no audio stream is added.
  if (description.audio.codec != audio::none && description.audio.codec != audio::aac) {
    logWarning("%s != aac, => will saving without an audio tack!",
               audio::codec_name(description.audio.codec).c_str());
    description.audio = media_client::AudioInfo{};
  }
  // AAC without a rate cannot be described. The index of a recording
  // still being written may count no audio frames yet; its rate and
  // channels tell that it carries sound all the same.
  const media_client::AudioInfo& sound = description.audio;
  // Example: AAC at 16000 Hz with zero frames and zero channels is dropped; the same with 1
  // channel is kept.
  if (sound.codec == audio::aac && (sound.sampling_frequency <= 0 ||
                                    (sound.frame_quantity == 0 && sound.channel_quantity <= 0))) {
    description.audio = media_client::AudioInfo{};
  }
  // A description without a size: the stream's own parameter set has it.
  if (description.video.width <= 0 || description.video.height <= 0) {
    int width = 0, height = 0;
    if (h264_picture_size(description.video.codec_data, &width, &height)) {
      description.video.width = width;
      description.video.height = height;
    }
  }
  file_name_ = file_name;

  int r = avformat_alloc_output_context2(&format_context_, nullptr, nullptr, file_name_.c_str());
  // When the file name gives no known format, the MPEG muxer is tried instead.
  if (format_context_ == nullptr) {
    r = avformat_alloc_output_context2(&format_context_, nullptr, "mpeg", file_name_.c_str());
    if (r < 0) fail("couldn't alloc output context2", r);
    if (format_context_ == nullptr) fail("couldn't alloc format output context2");
  }
  // Set before add_video_stream, which reads it as the stream's extra data.
  codec_data = description.video.codec_data;
  output_format_ = format_context_->oformat;
  // Each kind of stream is added only if the chosen container has a default codec of that kind.
  if (output_format_->video_codec != AV_CODEC_ID_NONE) {
    add_video_stream(description.video);
    have_video_ = 1;
  }
  if (description.audio.codec != audio::none && output_format_->audio_codec != AV_CODEC_ID_NONE) {
    add_audio_stream(description.audio);
    have_audio_ = 1;
  }
  av_dump_format(format_context_, 0, file_name_.c_str(), 1);
  if (!(output_format_->flags & AVFMT_NOFILE)) {
    // Writes go to the partial name, while file_name_ stays the final name for close's rename.
    r = avio_open(&format_context_->pb, partial_name(file_name_).c_str(), AVIO_FLAG_WRITE);
    if (r < 0) fail("Could not open " + file_name_, r);
  }
  r = avformat_write_header(format_context_, nullptr);
  if (r < 0) fail("Error occurred when opening output file", r);
  // Reset so the first write of each kind keeps its own time.
  last_video_pts_ = INT64_MIN;
  last_audio_pts_ = INT64_MIN;
  opened_ = true;
}

void FileWriter::write_packet(AVStream* stream, const uint8_t* prefix, size_t prefix_size,
                              const uint8_t* data, uint32_t size, int64_t pts, bool key) {
  // The packet is freed on every path, including the throws below.
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) {
    av_packet_free(&p);
  });
  if (!packet || av_new_packet(packet.get(), static_cast<int>(size + prefix_size)) < 0) {
    fail("Could not allocate a packet");
  }
  if (prefix_size != 0) std::memcpy(packet->data, prefix, prefix_size);
  std::memcpy(packet->data + prefix_size, data, size);
  // dts equals pts, so the muxer sees times in exactly the order they are written.
  packet->pts = packet->dts = pts;
  packet->stream_index = stream->index;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  // av_interleaved_write_frame takes over the packet's data and leaves the packet blank, so the
  // deleter frees only the empty packet.
  const int r = av_interleaved_write_frame(format_context_, packet.get());
  if (r < 0) fail("Error while writing video frame", r);
}

void FileWriter::write_video(const uint8_t* data, uint32_t size, bool key, int64_t pts_ms) {
  if (video_stream_ == nullptr) fail("video codec context is null!");
  if (data == nullptr && size != 0) fail("video frame without data");
  // Example: after 1000 ms, a frame stamped 990 or 1000 ms is written at 1001 ms, which also
  // becomes the new last time.
  if (last_video_pts_ != INT64_MIN && pts_ms <= last_video_pts_) pts_ms = last_video_pts_ + 1;
  // Key frames carry the parameter sets in front of them; empty codec_data adds nothing.
  const bool prefixed = key && !codec_data.empty();
  const int64_t pts = av_rescale_q(pts_ms, kMilliseconds, video_stream_->time_base);
  write_packet(video_stream_, prefixed ? codec_data.data() : nullptr,
               prefixed ? codec_data.size() : 0, data, size, pts, key);
  last_video_pts_ = pts_ms;
  // Only the frame's own size counts toward the flush, not the prefix.
  bytes_since_flush_ += size;
  if (bytes_since_flush_ >= kFlushEvery) {
    bytes_since_flush_ = 0;
    // Hands what the muxer holds to the file.
    const int r = av_write_frame(format_context_, nullptr);
    if (r < 0) fail("Error while writing video frame", r);
  }
}

void FileWriter::write_audio(const uint8_t* data, uint32_t size, int64_t pts_ms) {
  if (have_audio_ == 0) return;
  if (audio_stream_ == nullptr) fail("audio codec context is null!");
  if (data == nullptr || size == 0) return;
  // Milliseconds become a sample count: 1000 ms at 48000 Hz is 48000 samples.
  int64_t samples = av_rescale(pts_ms, audio_rate_, 1000);
  if (last_audio_pts_ != INT64_MIN) {
    const int64_t next = last_audio_pts_ + kAacFrameSamples;
    // Millisecond times of a continuous stream are laid on its exact grid.
    if (samples > last_audio_pts_ && std::llabs(samples - next) < kAacFrameSamples / 2) {
      samples = next;
    }
    // A time at or before the last one also moves to one frame after it.
    if (samples <= last_audio_pts_) samples = next;
  }
  const int64_t pts = av_rescale_q(samples, AVRational{1, audio_rate_}, audio_stream_->time_base);
  write_packet(audio_stream_, nullptr, 0, data, size, pts, false);
  last_audio_pts_ = samples;
}

void FileWriter::close() {
  if (!opened_) return;
  // Cleared before anything can throw, so a failed close is never attempted twice.
  opened_ = false;
  // Without its trailer (the MP4 index) the file cannot be played.
  const int trailer = av_write_trailer(format_context_);
  // The file is closed even when the trailer failed, and only then is either error reported.
  const int closed = output_format_->flags & AVFMT_NOFILE ? 0 : avio_closep(&format_context_->pb);
  if (trailer < 0) fail("Error while writing the trailer of " + file_name_, trailer);
  if (closed < 0) fail("Error while closing " + file_name_, closed);
  // A format without a file of its own has nothing to sync or rename.
  if (output_format_->flags & AVFMT_NOFILE) return;
  // The data reach the disk before the name does, and the name before the
  // export counts as done: after a power cut the served name holds the
  // whole file or nothing.
  const std::string partial = partial_name(file_name_);
  sync_to_disk(partial, "Could not write " + partial + " to disk: ");
  std::error_code renamed;
  std::filesystem::rename(partial, file_name_, renamed);
  if (renamed) fail("Could not give " + file_name_ + " its name: " + renamed.message());
  const std::string folder = std::filesystem::path(file_name_).parent_path().string();
  // An empty parent path means the working directory.
  sync_to_disk(folder.empty() ? "." : folder,
               "Could not write the name of " + file_name_ + " to disk: ");
}

void ffmpeg_logs(void* /*context*/, int /*level*/, const char* format, va_list args) {
  // The check runs before formatting, so messages the log would reject are never formatted.
  if (!logEnabledFor(4)) return;
  // thread_local gives each thread that logs its own buffer.
  thread_local char buffer[4096];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  // Messages that come out empty, fail to format or exceed 4095 characters are dropped rather than
  // logged cut short.
  if (n <= 0 || n > 4095) return;
  logStream(4, currentThreadId(), " @ ", "`anonymous-namespace'::ffmpeg_logs", " @ ",
            static_cast<const char*>(buffer));
}

void install_ffmpeg_logs() {
  av_log_set_callback(ffmpeg_logs);
  av_log_set_level(AV_LOG_WARNING);
}

}  // namespace media
