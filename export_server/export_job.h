// The export run of one task on one export thread: asks WebCgiGate for the
// archive description of the task's camera and span, plays its recorded
// files with a playlist, hands every frame to an MP4 writer and keeps the
// task's progress and state in the status store. Workers calls it once the
// task is "working" (see ExportRun).
//
// Written over the playlist and the writer so that tests can stand in for
// the media server's side:
//   Playlist: `callbacks` (the functions on_audio_frame, on_video_frame,
//     on_opened, on_reached_end, on_resuming, on_suspending, on_disconnected,
//     on_cancelled, on_log, on_lost), `timeout` (seconds), atomic `stop`,
//     `cancel` (the task's cancel flag, watched in every wait), init(Request),
//     start(), run(), total_duration() (whole seconds);
//   Request: {archive description, begin, end};
//   Writer: open(path, media_client::Result), write_video(data, size, key,
//     pts ms), write_audio(data, size, pts ms), close(), opened(),
//     `codec_data`.
//
// How a run ends:
//   every file played                 "done", progress 100, file complete
//   no ranges in the description, or  "failed", "no records", no file
//   none of them inside the span
//   archive request fails             "failed", the error's text, no file
//   the media server is unreachable   "failed", "lost connection with the
//                                     media server!" (no file when it is the
//                                     first one)
//   the writer cannot be opened       "failed", the writer's text
//   part of the span was lost         "failed", what was lost and why: a
//                                     file that could not be opened or read
//                                     to its end (read failure, time-out),
//                                     a frame or the trailer that could not
//                                     be written (the playback stops at the
//                                     first write error); the file is kept
//                                     (partial when it could not be finished)
//   cancelled (the cancel flag)       the writer is closed, the done signal
//                                     fulfilled; the remover deletes the file
//   the playback ends otherwise       "failed", "export func is finish, but
//                                     export isn't done or fail!"
// The progress rises in steps of at least 10 and stays below 100 until the
// task is done. The writer keeps the file under its partial name until it
// closes it whole. A run never deletes its file.
#pragma once

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "export_server/archive_client.h"
#include "export_server/media_client/media_client.h"
#include "export_server/media_types/media_info.h"
#include "export_server/service_log.h"
#include "export_server/workers.h"

namespace exporting {

template <class Playlist, class Request, class Writer>
class ExportJob {
 public:
  // An ExportRun.
  static void run(Workers& workers, const StatusItem& task) { ExportJob(workers, task).export_it_2(); }

 private:
  static constexpr const char* kRun = "exporting::ExportJob::export_it_2";

  ExportJob(Workers& workers, const StatusItem& task)
      : store_(workers.store()), workers_(workers), task_(task), id_(id_text(task.id)) {}

  bool cancelled() const { return task_.cancel->load(); }
  void stop_playback() { playlist_.stop.exchange(true); }
  // A close that cannot finish the file (its trailer) is a loss.
  void close_writer() {
    if (!writer_.opened()) return;
    try {
      writer_.close();
    } catch (const std::exception& e) {
      lost(path_ + " could not be finished: " + e.what());
    }
  }
  void lost(const std::string& what);
  void write_failed(int64_t pts, const std::exception& error);
  // The message of a run that lost part of its span: the first losses.
  std::string losses_text() const;
  // A failure text as the task's clients get it: the export's file named by
  // its export name (relative_path), never by its place on this machine.
  // The log keeps the whole path.
  std::string answer_text(std::string text) const;

  void export_it_2();
  void fill_callbacks();
  void on_video_frame(const uint8_t* data, uint32_t size, bool key, int64_t pts);
  void on_opened(const api::v1::Range& range, const media_client::Result& result);

  StatusStore& store_;
  Workers& workers_;
  const StatusItem& task_;
  const std::string id_;
  std::string path_;
  Writer writer_;
  Playlist playlist_;
  bool file_created_ = false;
  int last_progress_ = 0;
  int64_t divisor_ = 0;  // ms of playback per percent
  std::vector<std::string> losses_;
};

template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::export_it_2() {
  const ApiSettings& api = workers_.api_settings();
  // The API's time-out bounds the whole answer; a remove breaks it off.
  api::v1::Client client(api.ip, api.port, api.login, api.password,
                         std::chrono::seconds(api.timeout));
  client.set_cancel_flag(task_.cancel);
  service_log(4, kRun, id_, ", ", "http://", api.ip, ":", api.port, "/api/v1/get_archive?id=",
              log_value(task_.camera), "&begin=", iso_time_text(task_.from), "&end=",
              iso_time_text(task_.to));
  zelk_single_archive_entry_info archive = client.get_archive(task_.camera, task_.from, task_.to);
  service_log(3, kRun, id_, ", archive records count is ", archive.ranges.size(), " on server ",
              archive.ip, ":", archive.port);
  if (archive.ranges.empty()) {
    service_log(2, kRun, id_, ", I can't export nothing!");
    store_.set_failed(task_.id, "no records");
    return;
  }
  service_log(4, kRun, id_, ", get_archive: ", archive);

  path_ = workers_.output_path(task_);
  fill_callbacks();
  playlist_.timeout = workers_.export_settings().timeout;
  playlist_.cancel = task_.cancel;
  playlist_.init(Request{std::move(archive), task_.from, task_.to});
  divisor_ = playlist_.total_duration() * 1000 / 100;
  service_log(3, kRun, id_, "desired duration is ",
              boost::posix_time::seconds(static_cast<long>(playlist_.total_duration())));
  playlist_.start();
  {
    EXPORTING_SCOPE_TRACE(playback, 4, kRun, id_, ", run playlist!");
    playlist_.run();
    std::cout << "done" << std::endl;
    const int state = store_.get(task_.id).state;
    if (state != kDone && state != kFailed) {
      // The file is closed before anyone can see the final state.
      close_writer();
      if (cancelled()) {
        // The remover erases the task; the file goes with the run's end.
        service_log(3, kRun, id_, ", cancelled");
      } else if (!losses_.empty()) {
        store_.set_failed(task_.id, answer_text(losses_text()));
      } else {
        service_log(1, kRun, id_, "export func is finish, but export isn't done or fail!");
        store_.set_failed(task_.id, "export func is finish, but export isn't done or fail!");
      }
    }
  }
  playlist_.callbacks = {};
  close_writer();
}

template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::fill_callbacks() {
  auto& callbacks = playlist_.callbacks;
  callbacks.on_audio_frame = [this](const media_client::FrameInfo* frame, std::chrono::milliseconds pts) {
    if (cancelled()) return stop_playback();
    try {
      writer_.write_audio(frame->data, frame->size, pts.count());
    } catch (const std::exception& e) {
      write_failed(pts.count(), e);
    }
  };
  callbacks.on_video_frame = [this](const media_client::FrameInfo* frame, std::chrono::milliseconds pts) {
    if (cancelled()) return stop_playback();
    on_video_frame(frame->data, frame->size, frame->kind == 1, pts.count());
  };
  callbacks.on_opened = [this](std::pair<api::v1::Range, media_client::Result> opened) {
    on_opened(opened.first, opened.second);
  };
  callbacks.on_reached_end = [this] {
    service_log(3, "exporting::ExportJob::export_it_2::on_reached_end", id_, ", on_reached_end");
    close_writer();
    if (!losses_.empty()) {
      store_.set_failed(task_.id, answer_text(losses_text()));
    } else if (!file_created_) {
      // Every recording lies outside the span: nothing was recorded there.
      service_log(2, "exporting::ExportJob::export_it_2::on_reached_end", id_,
                  ", I can't export nothing!");
      store_.set_failed(task_.id, "no records");
    } else {
      store_.set_done(task_.id);
    }
  };
  callbacks.on_resuming = [this] {
    service_log(3, "exporting::ExportJob::export_it_2::on_resuming", id_, ", on_resuming");
  };
  callbacks.on_suspending = [this] {
    service_log(3, "exporting::ExportJob::export_it_2::on_suspending", id_, ", on_suspending");
  };
  callbacks.on_disconnected = [this] {
    service_log(1, "exporting::ExportJob::export_it_2::on_disconnected", id_, ", on_disconnected");
    close_writer();
    store_.set_failed(task_.id, "lost connection with the media server!");
  };
  callbacks.on_cancelled = [this] {
    service_log(3, "exporting::ExportJob::export_it_2::on_cancelled", id_, ", on_cancelled");
    close_writer();
    fulfil_done(task_);
  };
  callbacks.on_log = [this](int level, const std::string& tag, const std::string& text) {
    logStream(level, id_, ", /worker/", tag, "  ", text);
  };
  callbacks.on_lost = [this](const std::string& what) { lost(what); };
}

template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::lost(const std::string& what) {
  service_log(1, "exporting::ExportJob::lost", id_, ", ", what);
  losses_.push_back(what);
}

template <class Playlist, class Request, class Writer>
std::string ExportJob<Playlist, Request, Writer>::losses_text() const {
  constexpr size_t kShown = 3;
  std::string text;
  for (size_t i = 0; i < losses_.size() && i < kShown; ++i)
    text += (i == 0 ? "" : "; ") + losses_[i];
  if (losses_.size() > kShown) text += "; and " + std::to_string(losses_.size() - kShown) + " more";
  return text;
}

template <class Playlist, class Request, class Writer>
std::string ExportJob<Playlist, Request, Writer>::answer_text(std::string text) const {
  if (path_.empty()) return text;
  for (size_t at = 0; (at = text.find(path_, at)) != std::string::npos;
       at += task_.relative_path.size()) {
    text.replace(at, path_.size(), task_.relative_path);
  }
  return text;
}

// A frame that cannot be written breaks the file (a full disk, a lost
// folder): the playback stops there and the run fails.
template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::write_failed(int64_t pts, const std::exception& error) {
  lost(path_ + " could not be written at " + std::to_string(pts) + " ms: " + error.what());
  stop_playback();
}

template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::on_video_frame(const uint8_t* data, uint32_t size,
                                                         bool key, int64_t pts) {
  try {
    writer_.write_video(data, size, key, pts);
    // Less than a second of playback has no percent steps; 100 is for done.
    if (divisor_ <= 0) return;
    const int64_t progress = std::min<int64_t>(pts / divisor_, 99);
    if (progress - last_progress_ >= 10) {
      last_progress_ = static_cast<int>(progress);
      store_.set_progress(task_.id, last_progress_);
      service_log(4, "exporting::ExportJob::on_video_frame", id_, ", progress is ",
                  last_progress_);
    }
  } catch (const std::exception& e) {
    write_failed(pts, e);
  }
}

template <class Playlist, class Request, class Writer>
void ExportJob<Playlist, Request, Writer>::on_opened(const api::v1::Range& range,
                                                    const media_client::Result& result) {
  constexpr const char* kFunction = "exporting::ExportJob::on_opened";
  if (logEnabledFor(3)) {
    service_log(3, kFunction, id_, ", [ ", range.begin, ", ", range.end, " ]: ", range.file,
                "!", " --> ", media_client::open_result_text(result));
  }
  if (cancelled()) return stop_playback();
  // A recording that could not be opened has been reported as lost; the
  // file is made from the first one that opened.
  if (result.status != media_client::opened) return;
  try {
    writer_.codec_data = result.video.codec_data;
    if (!writer_.opened()) {
      EXPORTING_SCOPE_TRACE(create, 3, kFunction, id_, ", create file ", path_, ", with tth: ",
                            media_client::to_string(result));
      writer_.open(path_, result);
      file_created_ = true;
    }
  } catch (const std::exception& e) {
    service_log(1, kFunction, id_, ", open fail because: ", e.what());
    if (!file_created_) {
      store_.set_failed(task_.id, answer_text(e.what()));
      stop_playback();
    }
  }
}

}  // namespace exporting
