// What the RTSP server tests share: an rtsp_server over an archive
// description, the ranges of a description, and a raw RTSP client for the
// requests ffmpeg does not send.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace rtsp_test {

using test_support::TempDir;

// A raw RTSP client over TCP: DESCRIBE, SETUP of each stream (interleaved)
// and one PLAY with the given headers. The PLAY's status code (0 when the
// session could not be set up or the server closed it) and how long the
// answer took.
struct PlayAnswer {
  int status = 0;
  double seconds = 0;
};
inline PlayAnswer playWith(const std::string& url, const std::string& headers) {
  PlayAnswer answer;
  int port = 0;
  if (std::sscanf(url.c_str(), "rtsp://127.0.0.1:%d/", &port) != 1) return answer;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{60, 0};  // catches a hang only
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  int cseq = 0;
  // One request; the answer's head and body, or an empty head.
  auto ask = [&](const std::string& method, const std::string& target, const std::string& more,
                 std::string* body) {
    const std::string request = method + " " + target +
                                " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + more +
                                "\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::string();
    for (;;) {
      while (received.size() >= 4 && received[0] == '$') {  // interleaved media
        const size_t size =
            4 + (static_cast<uint8_t>(received[2]) << 8 | static_cast<uint8_t>(received[3]));
        if (received.size() < size) break;
        received.erase(0, size);
      }
      const size_t end = received.find("\r\n\r\n");
      if (received[0] != '$' && end != std::string::npos) {
        const std::string head = received.substr(0, end);
        size_t length = 0;
        const size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
        if (received.size() >= end + 4 + length) {
          if (body != nullptr) *body = received.substr(end + 4, length);
          received.erase(0, end + 4 + length);
          return head;
        }
      }
      char chunk[65536];
      const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
      if (n <= 0) return std::string();
      received.append(chunk, static_cast<size_t>(n));
    }
  };
  std::string sdp;
  std::string session;
  if (::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      !ask("DESCRIBE", url, "Accept: application/sdp\r\n", &sdp).empty()) {
    int channel = 0;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("a=control:", 0) != 0 || line.find('*') != std::string::npos) continue;
      std::string control = line.substr(10);
      if (!control.empty() && control.back() == '\r') control.pop_back();
      const std::string target = control.rfind("rtsp:", 0) == 0 ? control : url + "/" + control;
      const std::string head =
          ask("SETUP", target,
              "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                  std::to_string(channel + 1) + "\r\n" +
                  (session.empty() ? "" : "Session: " + session + "\r\n"),
              nullptr);
      channel += 2;
      const size_t field = head.find("Session: ");
      if (field != std::string::npos) {
        session = head.substr(field + 9, head.find_first_of(";\r", field) - field - 9);
      }
    }
  }
  if (!session.empty()) {
    const auto start = std::chrono::steady_clock::now();
    const std::string head = ask("PLAY", url, "Session: " + session + "\r\n" + headers, nullptr);
    answer.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sscanf(head.c_str(), "RTSP/1.0 %d", &answer.status);
  }
  ::close(s);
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
    for (const char* name : {"coreelements", "app", "rtp", "rtpmanager", "udp", "videoparsersbad"}) {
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
      if (::waitid(P_PID, static_cast<id_t>(server_->pid()), &info,
                   WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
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

}  // namespace rtsp_test
