/*
 * Plays a list of recorded ranges as a queue of steps run on the caller's thread. init turns the
 * archive ranges into items placed end to end on a millisecond output line, start queues the start
 * and the first next step, and run executes the queued packaged tasks. next_step picks the next
 * non-empty item, and open_step opens it through the media client, sets the per-item timing and
 * seeks. read_step pulls frames in batches and queues itself again, and close_step ends the item
 * and queues the next. An open or read failure is reported through on_lost and playback moves on,
 * while a missing server ends playback through on_disconnected.
 */
#include "export_server/playlist/playlist.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/text.h"

namespace media {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// kMaxFramesPerResume caps a batch at very high frame rates. kAacFrameSamples is the length of one
// AAC frame in samples.
constexpr int kJpegFramesPerResume = 60;
constexpr int kMaxFramesPerResume = 10000;
constexpr int64_t kAacFrameSamples = 1024;

// Truncates to whole milliseconds; negative durations truncate toward zero.
int64_t toMs(const time_duration& d) { return d.total_microseconds() / 1000; }

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A time in a loss text, as the API writes times: 2024-05-01T10:00:20.
std::string isoText(const ptime& time) { return boost::posix_time::to_iso_extended_string(time); }

// Log form "[ begin, end ]: file!", used when overlapping ranges are cut and when items are
// skipped or opened.
std::string rangeText(const ptime& begin, const ptime& end, const std::string& file) {
  return "[ " + text(begin) + ", " + text(end) + " ]: " + file + "!";
}

// Frames per batch: 60 for Motion JPEG, else two seconds' worth, at least
// one (a frame rate below 0.5 would ask for none and never end).
int framesPerResume(const media_client::Result& r) {
  if (r.video.codec == video::jpeg) return kJpegFramesPerResume;
  // For example, 25 fps gives 50 frames and 12.5 fps gives 25. 0.3 fps gives 0.6, which is raised
  // to 1.
  const double frames = r.video.fps * 2.0;
  if (!std::isfinite(frames) || frames < 1) return 1;
  return frames > kMaxFramesPerResume ? kMaxFramesPerResume : static_cast<int>(frames);
}

int64_t frameMs(const media_client::Result& r) {
  if (!(r.video.fps > 0) || !std::isfinite(r.video.fps)) return 40;
  // One frame's length, rounded to whole ms: 25 fps gives 40 and 30 fps gives 33. Rates above 1000
  // count as 1000, so the result is at least 1. A zero, negative, NaN or infinite rate falls back
  // to 40.
  return std::max<int64_t>(1, std::llround(1000.0 / std::min(r.video.fps, 1000.0)));
}

// One audio frame's length: an AAC frame is 1024 samples; other codecs
// spread the recording's frames over its length. 0 when unknown.
int64_t audioStepMs(const media_client::Result& r) {
  if (r.audio.codec == audio::none) return 0;
  if (r.audio.codec == audio::aac && r.audio.sampling_frequency > 0) {
    // For example, 48000 Hz gives 1024000 / 48000 = 21 ms after integer division, and 8000 Hz
    // gives 128 ms.
    return kAacFrameSamples * 1000 / r.audio.sampling_frequency;
  }
  if (r.audio.frame_quantity == 0) return 0;
  // For example, 60000 ms over 3000 frames gives 20 ms. The zero check above keeps this from
  // dividing by zero.
  return toMs(r.duration) / r.audio.frame_quantity;
}

}  // namespace

Playlist::Playlist() = default;

Playlist::~Playlist() = default;

void Playlist::log(int level, const std::string& line) const {
  // Dropped silently when no on_log is set.
  if (callbacks.on_log) callbacks.on_log(level, "playlist", line);
}

void Playlist::lost(const std::string& what) const {
  if (callbacks.on_lost) callbacks.on_lost(what);
}

std::string Playlist::range_text(const PlaylistItem& item) const {
  return rangeText(item.begin, item.end, item.file);
}

std::future<void> Playlist::post(std::function<void()> step) {
  queue_.emplace_back([this, step = std::move(step)] {
    try {
      step();
    } catch (const std::exception& e) {
      // The exception stays in the step's future; the playback goes no
      // further along this road.
      log(1, std::string("step failed because ") + e.what());
      throw;
    }
  });
  // The future is taken right after queuing, before the task can run; a packaged_task hands out
  // its future only once.
  return queue_.back().get_future();
}

void Playlist::init(PlaylistRequest request) {
  // The client is built only on the first init, so its timeout, cancel flag and logger come from
  // that call.
  if (!client_) {
    auto client = std::make_unique<velmo::RTP1>();
    client->set_cancel_flag(cancel);
    client_ = std::move(client);
    client_->set_timeout(timeout);
    client_->set_logger([this](int level, const std::string& line) {
      if (callbacks.on_log) callbacks.on_log(level, "playlist/media_client", line);
    });
  }

  // Only neighbouring ranges are compared, so the ranges are expected in order. A range that
  // begins before its predecessor ends cuts the predecessor back: [10:00, 10:05] followed by
  // [10:04, 10:09] makes the first end at 10:04.
  std::vector<api::v1::Range>& ranges = request.archive.ranges;
  for (size_t k = 1; k < ranges.size(); ++k) {
    api::v1::Range& previous = ranges[k - 1];
    const api::v1::Range& range = ranges[k];
    if (range.begin < previous.end) {
      log(3, rangeText(previous.begin, previous.end, previous.file) + " and " +
                 rangeText(range.begin, range.end, range.file) +
                 ", => first event will reduced on " + text(previous.end - range.begin));
      previous.end = range.begin;
    }
  }

  running_.exchange(true);
  begin_ = request.begin;
  end_ = request.end;
  address_ = request.archive.ip;
  port_ = request.archive.port;

  // A range outside the span plays nothing: its skip and duration are
  // clamped to its own length.
  items_.clear();
  int64_t totalMs = 0;
  for (const api::v1::Range& range : ranges) {
    PlaylistItem item;
    item.begin = range.begin;
    item.end = range.end;
    item.file = range.file;
    // Special times (not-a-date-time, infinities) or a reversed range leave skip and duration at
    // 0. Such an item counts as empty and is never opened.
    if (!range.begin.is_special() && !range.end.is_special() && range.begin <= range.end) {
      const int64_t length = toMs(range.end - range.begin);
      // Skip is how far into the range the export begins; duration is how far into it the export
      // ends. For a range 10:00–10:10 and an export 10:03–10:07, skip is 180000 and duration is
      // 420000. An unset export begin or end means the range's start or end.
      item.skip_ms = begin_.is_special() ? 0 : std::clamp(toMs(begin_ - range.begin), int64_t{0}, length);
      item.duration_ms = end_.is_special() ? length : std::clamp(toMs(end_ - range.begin), int64_t{0}, length);
    }
    if (!items_.empty()) {
      const PlaylistItem& previous = items_.back();
      // Each item starts where the previous one's played part ends. Continuing the example: 0 +
      // 420000 − 180000 = 240000.
      item.offset_ms = previous.offset_ms + std::max<int64_t>(0, previous.duration_ms - previous.skip_ms);
    }
    totalMs += std::max<int64_t>(0, item.duration_ms - item.skip_ms);
    items_.push_back(std::move(item));
  }
  // Whole seconds, truncated.
  total_duration_ = totalMs / 1000;
}

std::future<void> Playlist::start() {
  // Only the start step's future is returned; the next step's future is dropped, so its exceptions
  // never reach the caller.
  std::future<void> started = post([this] { start_step(); });
  post([this] { next_step(); });
  return started;
}

void Playlist::run() {
  // Steps post further steps while running, so the loop lasts until the chain leaves the queue
  // empty. A stop leaves the remaining steps queued until the destructor drops them.
  while (!queue_.empty() && !stopping()) {
    Step step = std::move(queue_.front());
    queue_.pop_front();
    step();
  }
}

void Playlist::start_step() {
  running_.exchange(true);
  if (callbacks.on_resuming) callbacks.on_resuming();
}

void Playlist::next_step() {
  auto reachedEnd = [this] {
    running_.exchange(false);
    log(3, "next step is reached the end");
    if (callbacks.on_reached_end) callbacks.on_reached_end();
  };
  // After a disconnect, open_step has already cleared running_. The flag is reset so that a later
  // next_step can carry on.
  if (disconnected_) {
    log(3, "next step is reached the end");
    disconnected_ = false;
    if (callbacks.on_reached_end) callbacks.on_reached_end();
    return;
  }
  const bool first = !current_.has_value();
  size_t next = first ? 0 : *current_ + 1;
  // Items of which nothing lies in the span are not opened.
  while (next < items_.size() && empty(items_[next])) {
    log(3, "next step skips empty range: " + range_text(items_[next]));
    ++next;
  }
  if (next >= items_.size()) {
    // Setting current_ past the end keeps any later next_step at the end too.
    current_ = items_.size();
    reachedEnd();
    return;
  }
  current_ = next;
  log(3, std::string(first ? "next step is open first range: " : "next step is open next range: ") +
             range_text(items_[next]));
  // The open runs as a step of its own, so run can stop before it.
  post([this, next] { open_step(next); });
}

void Playlist::open_step(size_t index) {
  const PlaylistItem& item = items_[index];
  // Reset first, so an open that fails or is skipped keeps no skip from the previous item.
  current_skip_ = 0;
  if (stopping()) {
    if (callbacks.on_cancelled) callbacks.on_cancelled();
    return;
  }
  // After a disconnect or the end, the step does nothing and calls no callback.
  if (!running_.load()) return;

  const std::wstring path = platform::utf8ToWide(item.file);
  log(3, "media client opens " + address_ + ":" + std::to_string(port_) + "  " +
             platform::wideToUtf8(path) + "!");
  const auto openLost = [this, &item](const std::string& why) {
    lost(item.file + " could not be opened (" + isoText(item.begin) + " to " + isoText(item.end) +
         "): " + why);
  };
  media_client::Result result;
  try {
    // An exception from the client counts as the loss of the whole item.
    result = client_->open_file(address_, port_, path);
  } catch (const std::exception& e) {
    log(1, std::string("open failed because ") + e.what());
    openLost(e.what());
    post([this] { next_step(); });
    return;
  }
  log(3, media_client::open_result_text(result));
  // No next step is queued here, so the run ends once the queue empties.
  if (result.status == media_client::server_not_found) {
    disconnected_ = true;
    running_.exchange(false);
    if (callbacks.on_disconnected) callbacks.on_disconnected();
    return;
  }
  if (result.status != media_client::opened) {
    // Nothing of the item can be read: the owner hears of the open (with
    // its status) and of the loss, and the playback goes on with the next.
    openLost(result.status == media_client::file_not_found
                 ? std::string("file not found or not supported")
                 : media_client::open_result_text(result));
    if (callbacks.on_opened) {
      callbacks.on_opened({api::v1::Range{item.begin, item.end, item.file}, result});
    }
    post([this] { next_step(); });
    return;
  }
  // A read failure before the first frame reports the loss from the item's skip point.
  last_item_time_ = item.skip_ms;

  audio_step_ms_ = audioStepMs(result);
  current_skip_ = item.skip_ms;
  frames_per_resume_ = framesPerResume(result);
  frame_ms_ = frameMs(result);
  // The item continues the time line after the last delivered frame, also
  // when an earlier item ran longer than planned (its seek landed on an
  // earlier key frame).
  current_offset_ = item.offset_ms;
  // For example, an item planned at 240000 ms whose predecessor's last frame went out at 240500,
  // with 40 ms frames, starts at 240540.
  if (last_video_pts_) current_offset_ = std::max(current_offset_, *last_video_pts_ + frame_ms_);
  post([this, index] { read_step(index); });

  log(3, "set speed 0");
  client_->set_speed(0);

  // The export begin becomes a one-shot seek target for the item that contains it. Once used it is
  // reset, so later items play from their own beginning. The position is in microseconds from the
  // item's begin.
  if (!pending_seek_ && !begin_.is_special() && item.begin <= begin_ && begin_ <= item.end) {
    pending_seek_ = begin_;
  }
  if (pending_seek_ && item.begin <= *pending_seek_ && *pending_seek_ <= item.end) {
    const time_duration d = *pending_seek_ - item.begin;
    pending_seek_.reset();
    log(3, "seek to " + text(d));
    const int64_t position = d.total_microseconds();
    try {
      client_->seek(&position, false);
    } catch (const std::exception& e) {
      // A failed seek is only printed, and reading goes on from where the client stands.
      std::cout << item.file << ",  seek to " << d << ": " << e.what() << std::endl;
    }
  }
  // The read step is queued first but runs later, so the owner hears of the open before any of the
  // item's frames.
  if (callbacks.on_opened) {
    callbacks.on_opened({api::v1::Range{item.begin, item.end, item.file}, result});
  }
}

void Playlist::close_step() {
  log(3, "close file");
  try {
    client_->close();
  } catch (const std::exception& e) {
    // Every frame of the item has been read; a close request that cannot
    // be delivered costs nothing.
    log(2, std::string("close failed because ") + e.what());
  }
  // The next item is queued whether or not the close succeeded.
  post([this] { next_step(); });
}

void Playlist::deliver_video(const media_client::FrameInfo& frame) {
  // A frame earlier than the skip point, as after a seek to an earlier key frame, lowers the skip
  // to its own time. With skip 5000 and a first frame at 4200, that frame goes out at
  // current_offset_, and later frames follow on from there.
  if (frame.time < current_skip_) current_skip_ = frame.time;
  const int64_t pts = frame.time - current_skip_ + current_offset_;
  last_video_pts_ = pts;
  if (callbacks.on_video_frame) callbacks.on_video_frame(&frame, std::chrono::milliseconds(pts));
}

void Playlist::deliver_audio(const media_client::FrameInfo& frame, const PlaylistItem& item) {
  // Audio follows its own frame times on the item's line, cut to the same
  // span as the video, so that both stay together across files.
  if (frame.time < current_skip_ || frame.time >= item.duration_ms) return;
  int64_t pts = frame.time - current_skip_ + current_offset_;
  // Audio times must rise. A repeated or earlier time is moved one audio frame, and at least 1 ms,
  // past the last one: a last time of 1021 with 21 ms frames gives 1042.
  if (last_audio_pts_ && pts <= *last_audio_pts_) {
    pts = *last_audio_pts_ + std::max<int64_t>(1, audio_step_ms_);
  }
  last_audio_pts_ = pts;
  if (callbacks.on_audio_frame) callbacks.on_audio_frame(&frame, std::chrono::milliseconds(pts));
}

void Playlist::read_step(size_t index) {
  const PlaylistItem& item = items_[index];
  if (!running_.load()) return;
  // Asks the client for n frames, then reads until n video or unknown-kind frames are counted;
  // audio frames do not count toward the batch.
  const int n = frames_per_resume_;
  log(5, "media client resume " + std::to_string(n));
  client_->resume(n);
  const auto ended = [this] { log(5, "end downloading part of video"); };
  media_client::FrameInfo frame;
  for (int counted = 0; counted < n;) {
    if (stopping()) {
      log(3, "cancel, => break read next");
      if (callbacks.on_cancelled) callbacks.on_cancelled();
      ended();
      return;
    }
    if (!running_.load()) {
      ended();
      return;
    }
    int32_t got = 0;
    try {
      got = client_->read_next(&frame);
    } catch (const std::exception& e) {
      log(1, std::string("read next failed because ") + e.what());
      lost(item.file + " could not be read after " +
           isoText(item.begin + boost::posix_time::milliseconds(last_item_time_)) + ": " +
           e.what());
      post([this] { next_step(); });
      return;
    }
    // A read that returns 0 ends the item: it is closed and the next item is queued.
    if (got == 0) {
      close_step();
      ended();
      return;
    }
    switch (frame.kind) {
      case 0:
      case 1:
        // Video at or past the played duration ends the item early; any later frames in the file
        // stay unread.
        if (frame.time >= item.duration_ms) {
          close_step();
          ended();
          return;
        }
        last_item_time_ = frame.time;
        deliver_video(frame);
        ++counted;
        break;
      case 2:
        deliver_audio(frame, item);
        break;
      default:
        // Unknown kinds count toward the batch, so a stream of them still ends the batch.
        ++counted;
        break;
    }
  }
  // Queuing the next batch as its own step lets run stop between batches.
  post([this, index] { read_step(index); });
  ended();
}

}  // namespace media
