// What the RTSP server tests share: an rtsp_server over an archive
// description, the ranges of a description, and a raw RTSP client for the
// requests ffmpeg does not send.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace rtsp_test {

using test_support::TempDir;

// A raw RTSP client over TCP, for the requests ffmpeg does not send: one
// connection, requests one at a time, interleaved media passed over (and
// counted) while it waits for an answer. Receives wait at most `limit`
// seconds (a hang then fails the test, it never blocks it).
class RtspClient {
 public:
  explicit RtspClient(const std::string& url, int limit = 60) : url_(url), limit_(limit) {
    int port = 0;
    if (std::sscanf(url.c_str(), "rtsp://127.0.0.1:%d/", &port) != 1) return;
    s_ = test_support::connectLoopback(port);
    const timeval wait{limit, 0};
    if (s_ >= 0) ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RtspClient() {
    if (s_ >= 0) ::close(s_);
  }
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;

  // One request (`more`: header lines, each ending in CRLF); the answer's
  // head and body, or an empty head when the connection failed or closed.
  // `sent`, when given, is set once the request has gone out whole.
  std::string ask(const std::string& method, const std::string& target, const std::string& more,
                  std::string* body = nullptr, std::atomic<bool>* sent = nullptr) {
    const std::string request = method + " " + target +
                                " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + more +
                                "\r\n";
    if (s_ < 0 || ::send(s_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    if (sent != nullptr) *sent = true;
    for (;;) {
      takeMedia();
      const size_t end = received_.find("\r\n\r\n");
      if (!received_.empty() && received_[0] != '$' && end != std::string::npos) {
        const std::string head = received_.substr(0, end);
        size_t length = 0;
        const size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
        if (received_.size() >= end + 4 + length) {
          if (body != nullptr) *body = received_.substr(end + 4, length);
          received_.erase(0, end + 4 + length);
          return head;
        }
      }
      if (!receive()) return {};
    }
  }
  // The status of an answer's head (0 for none).
  static int status(const std::string& head) {
    int code = 0;
    std::sscanf(head.c_str(), "RTSP/1.0 %d", &code);
    return code;
  }
  // DESCRIBE and a SETUP of each stream (interleaved); false when no
  // session came of it.
  bool setUp() {
    std::string sdp;
    if (ask("DESCRIBE", url_, "Accept: application/sdp\r\n", &sdp).empty()) return false;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("a=control:", 0) != 0 || line.find('*') != std::string::npos) continue;
      std::string control = line.substr(10);
      if (!control.empty() && control.back() == '\r') control.pop_back();
      const std::string target = control.rfind("rtsp:", 0) == 0 ? control : url_ + "/" + control;
      const std::string head =
          ask("SETUP", target,
              "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * streams_) + "-" +
                  std::to_string(2 * streams_ + 1) + "\r\n" +
                  (session_.empty() ? "" : "Session: " + session_ + "\r\n"));
      ++streams_;
      const size_t field = head.find("Session: ");
      if (field != std::string::npos) {
        session_ = head.substr(field + 9, head.find_first_of(";\r", field) - field - 9);
      }
    }
    return !session_.empty();
  }
  std::string play(const std::string& headers, std::atomic<bool>* sent = nullptr) {
    const std::string head =
        ask("PLAY", url_, "Session: " + session_ + "\r\n" + headers, nullptr, sent);
    // RTP-Info: url=.../stream=0;seq=N;rtptime=T, url=.../stream=1;seq=M;...
    const size_t info = head.find("RTP-Info: ");
    const std::string entries =
        info == std::string::npos ? "" : head.substr(info, head.find('\r', info) - info);
    for (size_t at = entries.find("stream="); at != std::string::npos;
         at = entries.find("stream=", at + 1)) {
      const int stream = std::atoi(entries.c_str() + at + 7);
      const size_t seq = entries.find(";seq=", at);
      if (stream >= 0 && stream < kStreams && seq != std::string::npos) {
        from_[stream] = static_cast<uint16_t>(std::atoi(entries.c_str() + seq + 5));
      }
    }
    return head;
  }
  // Media until every stream set up has said goodbye (RTCP BYE), the
  // server closed the connection or `limit` seconds have passed (a stream
  // that never ends fails the test, it never blocks it).
  void readToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
    while (byes_ < streams_ && std::chrono::steady_clock::now() < deadline) {
      takeMedia();
      if (byes_ >= streams_ || !receive()) return;
    }
  }
  // Media until `count` pictures have come on the first stream (or as
  // readToEnd gives up).
  void readPictures(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
    while (frames(0) < count && std::chrono::steady_clock::now() < deadline) {
      takeMedia();
      if (frames(0) >= count || !receive()) return;
    }
  }
  std::string pause() { return ask("PAUSE", url_, "Session: " + session_ + "\r\n"); }
  // Counts from here on: the goodbyes, bytes and frames of a new PLAY.
  void resetCounts() {
    byes_ = 0;
    mediaBytes_ = 0;
    for (int i = 0; i < kStreams; ++i) {
      markers_[i].clear();
      from_[i].reset();
    }
  }
  int streams() const { return streams_; }
  int byes() const { return byes_; }
  // When stream `i` said goodbye (RTCP BYE), as received.
  std::chrono::steady_clock::time_point byeAt(int i) const { return byeAt_[i]; }
  // RTP and RTCP bytes received on the streams' channels.
  uint64_t mediaBytes() const { return mediaBytes_; }
  // Frames received on stream `i` (RTP packets with the marker bit: the
  // last packet of a picture, each packet of sound); after a PLAY answer
  // with RTP-Info, only those from the sequence number it names on (the
  // PLAY's own, also when packets of an earlier PLAY came after it was
  // sent).
  int frames(int i) const {
    if (i < 0 || i >= kStreams) return 0;
    if (!from_[i]) return static_cast<int>(markers_[i].size());
    int count = 0;
    for (const uint16_t seq : markers_[i]) {
      if (static_cast<uint16_t>(seq - *from_[i]) < 0x8000) ++count;
    }
    return count;
  }

 private:
  bool receive() {
    char chunk[65536];
    const ssize_t n = ::recv(s_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Takes the whole interleaved frames at the front of what was received:
  // counts their bytes and the RTCP goodbyes among them.
  void takeMedia() {
    while (received_.size() >= 4 && received_[0] == '$') {
      const size_t size =
          4 + (static_cast<uint8_t>(received_[2]) << 8 | static_cast<uint8_t>(received_[3]));
      if (received_.size() < size) return;
      mediaBytes_ += size - 4;
      const int channel = static_cast<uint8_t>(received_[1]);
      if (channel % 2 == 0 && channel < 2 * kStreams && size > 7 &&
          (static_cast<uint8_t>(received_[5]) & 0x80) != 0) {
        // RTP whose marker ends a picture or a sound frame
        markers_[channel / 2].push_back(static_cast<uint16_t>(
            static_cast<uint8_t>(received_[6]) << 8 | static_cast<uint8_t>(received_[7])));
      }
      if (channel % 2 == 1) {  // RTCP: a compound packet
        for (size_t at = 4; at + 4 <= size;) {
          if (static_cast<uint8_t>(received_[at + 1]) == 203) {
            ++byes_;
            byeAt_[channel / 2] = std::chrono::steady_clock::now();
          }
          at += 4 * (1 + (static_cast<uint8_t>(received_[at + 2]) << 8 |
                          static_cast<uint8_t>(received_[at + 3])));
        }
      }
      received_.erase(0, size);
    }
  }

  static constexpr int kStreams = 2;
  std::string url_;
  int limit_;
  int s_ = -1;
  int cseq_ = 0;
  std::string received_;
  std::string session_;
  int streams_ = 0;
  int byes_ = 0;
  uint64_t mediaBytes_ = 0;
  std::vector<uint16_t> markers_[kStreams];  // sequence numbers of RTP packets with the marker
  std::optional<uint16_t> from_[kStreams];
  std::chrono::steady_clock::time_point byeAt_[kStreams];
};

// DESCRIBE, SETUP of each stream and one PLAY with the given headers. The
// PLAY's status code (0 when the session could not be set up or the server
// closed it) and how long the answer took.
struct PlayAnswer {
  int status = 0;
  double seconds = 0;
};
inline PlayAnswer playWith(const std::string& url, const std::string& headers) {
  PlayAnswer answer;
  RtspClient client(url);
  if (!client.setUp()) return answer;
  const auto start = std::chrono::steady_clock::now();
  answer.status = RtspClient::status(client.play(headers));
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return answer;
}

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

// A recording's idx1 entries, as the writer made them.
struct IndexEntry {
  size_t at;  // in the file
  std::string id;
  uint32_t offset;  // from the "movi" FourCC at 4348
  uint32_t size;
};
inline uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
inline void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}
inline size_t indexAt(const std::string& bytes) { return 4348 + get32(bytes, 4344); }
// The entries of one kind: "00dc" pictures (codec data left out) or "01wb".
inline std::vector<IndexEntry> entriesOf(const std::string& bytes, const std::string& id) {
  std::vector<IndexEntry> out;
  for (size_t at = indexAt(bytes) + 8; at + 16 <= bytes.size(); at += 16) {
    if (bytes.compare(at, 4, id) != 0 || bytes.compare(at + 4, 4, "extr") == 0) continue;
    out.push_back({at, id, get32(bytes, at + 8), get32(bytes, at + 12)});
  }
  return out;
}

}  // namespace rtsp_test
