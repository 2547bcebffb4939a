// What the RTSP server tests share: an rtsp_server over an archive
// description, the ranges of a description, and (from tests/support) the raw
// RTSP client for the requests ffmpeg does not send and a recording's index.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/recordings/recording_fixture.h"
#include "tests/support/media_samples.h"
#include "tests/support/recording_index.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/test_support.h"

namespace rtsp_test {

using test_support::TempDir;

// An rtsp_server over an archive description, at the mounts /archive and
// /live; stopped at the end. Its standard error goes to the file err().
//
// The server sees only the plug-ins it plays with (ours and the few system
// ones its pipelines and the RTSP library use), through a registry of its
// own that it builds in its own process: an instrumented server then loads
// our instrumented plug-ins (GStreamer's plug-in scanner, which is not,
// cannot), and no test shares the user's registry cache with another one
// running at once.
class ArchiveServer {
 public:
  // A failed start is a test failure (url() stays empty).
  void start(const TempDir& dir, const std::string& ranges, const std::string& from,
             const std::string& to, bool audio) {
    const std::string json = dir.file("archive.json");
    std::ofstream(json) << R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)" << ranges
                        << R"(], "from": ")" << from << R"(", "to": ")" << to << R"("}})";
    startWith(dir, json, audio);
  }
  // Over the description `json` (a file's path, as given); the elements'
  // error lines go to dir/gst.log.
  void startWith(const TempDir& dir, const std::string& json, bool audio) {
    const std::string build = std::getenv("VELMO_BUILD_DIR");
    const std::string plugins = dir.file("system-plugins");
    ::mkdir(plugins.c_str(), 0700);
    for (const char* name :
         {"coreelements", "app", "rtp", "rtpmanager", "udp", "videoparsersbad"}) {
      const std::string file = std::string("/libgst") + name + ".so";
      ::symlink((VELMO_GST_SYSTEM_PLUGINS + file).c_str(), (plugins + file).c_str());
    }
    ::setenv("GST_PLUGIN_PATH", (build + "/lib/gstreamer-1.0").c_str(), 1);
    ::setenv("GST_PLUGIN_SYSTEM_PATH", plugins.c_str(), 1);
    ::setenv("GST_REGISTRY", dir.file("registry.bin").c_str(), 1);
    ::setenv("GST_REGISTRY_FORK", "no", 1);
    ::setenv("TZ", "UTC", 1);
    ::setenv("GST_DEBUG", "1", 1);
    ::setenv("GST_DEBUG_FILE", dir.file("gst.log").c_str(), 1);
    const std::string urlFile = dir.file("url");
    std::remove(urlFile.c_str());
    err_ = dir.file("server.err");
    const std::string command =
        "exec '" + build + "/bin/rtsp_server' --json '" + json + "' --url-file '" + urlFile +
        "' --mount /archive --mount /live --audio " + (audio ? "1" : "0") + " 2> '" + err_ + "'";
    server_ = platform::ChildProcess::start("/bin/sh", {"sh", "-c", command});
    ASSERT_NE(server_, nullptr) << "rtsp_server did not start";
    // The limit only catches a hang (a start takes a fraction of a second).
    for (int i = 0; i < 1200 && url_.empty() && running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = test_support::readFile(urlFile);
      if (!text.empty()) url_ = text.substr(0, text.find('\n'));
    }
    ASSERT_EQ(url_.rfind("rtsp://127.0.0.1:", 0), 0u)
        << "no address from rtsp_server: " << test_support::readFile(err_);
  }
  ~ArchiveServer() {
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      server_->wait();
    }
  }
  bool running() const { return server_ && ::waitpid(server_->pid(), nullptr, WNOHANG) == 0; }
  // SIGTERM, then the server's end; SIGKILL when it has not ended after a
  // minute (a stop takes a fraction of a second: the limit catches a hang,
  // also one inside a sanitizer's report).
  std::optional<platform::ProcessExit> stop() {
    ::kill(server_->pid(), SIGTERM);
    siginfo_t info{};
    for (int i = 0; i < 6000; ++i) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(server_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
              0 ||
          info.si_pid != 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (info.si_pid == 0) ::kill(server_->pid(), SIGKILL);
    std::optional<platform::ProcessExit> end = server_->wait();
    server_.reset();
    return end;
  }
  const std::string& url() const { return url_; }
  const std::string& err() const { return err_; }

 private:
  std::unique_ptr<platform::ChildProcess> server_;
  std::string url_;
  std::string err_;
};

// One range of a description: `file` from 10:00:00 + begin s to + end s.
inline std::string range(const std::string& file, int begin, int end) {
  auto at = [](int s) {
    char text[32];
    std::snprintf(text, sizeof text, "2021-03-04T10:%02d:%02d", s / 60, s % 60);
    return std::string(text);
  };
  return R"({"begin": ")" + at(begin) + R"(", "end": ")" + at(end) + R"(", "file": ")" + file +
         R"("})";
}

// dir/a.avi: 4 s at 25 frames a second, a key frame a second, with 16 kHz
// sound (63 AAC frames of 64 ms); its path.
inline std::string soundRecording(const TempDir& dir) {
  recordings::RecordingOptions options;
  options.seconds = 4;
  options.audio_rate = 16000;
  recordings::makeRecording(dir.file("a.avi"), options);
  return dir.file("a.avi");
}

// Starts `server` (its files in `dir`) over the one recording `file`, its
// span from 10:00:00 for `seconds`, serving its sound beside the pictures
// when `sound`.
inline void serveRecording(const TempDir& dir, ArchiveServer& server, const std::string& file,
                           int seconds, bool sound) {
  char end[32];
  std::snprintf(end, sizeof end, "2021-03-04T10:%02d:%02d", seconds / 60, seconds % 60);
  server.start(dir, range(file, 0, seconds), "2021-03-04T10:00:00", end, sound);
}

// The pictures of the recording `file` whose range begins `begin` seconds
// into the span, by what they show: the bytes of each picture's first slice
// (as RtspClient::sessionPictures names them) to its time on the span in
// milliseconds (25 pictures a second).
inline std::map<std::string, int> recordedPictures(const std::string& file, int begin) {
  const std::string bytes = test_support::readFile(file);
  std::map<std::string, int> times;
  int index = 0;
  for (const test_support::IndexEntry& entry : test_support::entriesOf(bytes, "00dc")) {
    const std::string chunk = bytes.substr(4348 + entry.offset + 8, entry.size);
    const std::vector<uint8_t> s(chunk.begin(), chunk.end());
    const std::vector<size_t> starts = test_support::nalStarts(s);
    for (size_t k = 0; k < starts.size(); ++k) {
      const int type = s[starts[k]] & 0x1F;
      if (type != 1 && type != 5) continue;
      size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
      if (k + 1 < starts.size() && s[end - 1] == 0) --end;
      times[chunk.substr(starts[k], end - starts[k])] = begin * 1000 + index * 40;
      break;
    }
    ++index;
  }
  return times;
}

// The recording-index helpers under the names these tests use.
using test_support::entriesOf;
using test_support::get32;
using test_support::indexAt;
using test_support::IndexEntry;
using test_support::put32;

}  // namespace rtsp_test
