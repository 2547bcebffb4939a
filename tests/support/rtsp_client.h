// A raw RTSP client over TCP for the tests of RTSP servers: the requests
// ffmpeg does not send (Scale, Speed, a second PLAY, PAUSE), with the media
// interleaved on the connection counted per stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace rtsp_test {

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
    if (!send(request)) return {};
    if (sent != nullptr) *sent = true;
    return answer(body);
  }
  // Bytes on the connection as they are: a request written by hand, or a
  // part of one. False when they could not all go out.
  bool send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n =
          s_ < 0 ? -1 : ::send(s_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The next answer's head and body (interleaved media before it passed
  // over), or an empty head when the connection failed or closed.
  std::string answer(std::string* body = nullptr) {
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
  // The connection's own port on 127.0.0.1 (0 without a connection).
  int port() const {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (s_ < 0 || ::getsockname(s_, reinterpret_cast<sockaddr*>(&own), &size) != 0) return 0;
    return ntohs(own.sin_port);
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
  // Media until each stream set up has said goodbye (RTCP BYE), the
  // server closed the connection or `limit` seconds have passed (a stream
  // that never ends fails the test, it never blocks it). A stream that says
  // goodbye twice counts twice in byes(), and does not stand in for one
  // that said nothing.
  void readToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_);
    while (!eachSaidGoodbye() && std::chrono::steady_clock::now() < deadline) {
      takeMedia();
      if (eachSaidGoodbye() || !receive()) return;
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
    for (auto& at : byeAt_) at.reset();
    mediaBytes_ = 0;
    for (int i = 0; i < kStreams; ++i) {
      markers_[i].clear();
      times_[i].clear();
      from_[i].reset();
    }
    pictures_.clear();
    slice_.clear();
    fragment_.clear();
  }
  int streams() const { return streams_; }
  int byes() const { return byes_; }
  // When stream `i` said goodbye (RTCP BYE), as received; the clock's
  // epoch while it has not.
  std::chrono::steady_clock::time_point byeAt(int i) const {
    return byeAt_[i].value_or(std::chrono::steady_clock::time_point{});
  }
  // RTP and RTCP bytes received on the streams' channels.
  uint64_t mediaBytes() const { return mediaBytes_; }
  // Frames received on stream `i` (RTP packets with the marker bit: the
  // last packet of a picture, each packet of sound); after a PLAY answer
  // with RTP-Info, only those from the sequence number it names on (the
  // PLAY's own, also when packets of an earlier PLAY came after it was
  // sent).
  int frames(int i) const { return static_cast<int>(frameTimes(i).size()); }
  // The RTP times of those frames, in the order they came.
  std::vector<uint32_t> frameTimes(int i) const {
    std::vector<uint32_t> times;
    if (i < 0 || i >= kStreams) return times;
    for (size_t k = 0; k < markers_[i].size(); ++k) {
      if (!from_[i] || static_cast<uint16_t>(markers_[i][k] - *from_[i]) < 0x8000) {
        times.push_back(times_[i][k]);
      }
    }
    return times;
  }
  // The RTP times of every frame received on stream `i` since the client
  // began (or resetCounts), whichever PLAY they belong to: a session's
  // frames across its pauses.
  std::vector<uint32_t> sessionFrameTimes(int i) const {
    return i < 0 || i >= kStreams ? std::vector<uint32_t>() : times_[i];
  }
  // The pictures received on the first stream (H.264) since the client
  // began (or resetCounts), in the order they came, each named by the
  // bytes of its first slice (pictureName): what they show, whatever RTP
  // times they were sent with.
  const std::vector<std::string>& sessionPictures() const { return pictures_; }

 private:
  bool eachSaidGoodbye() const {
    for (int i = 0; i < streams_ && i < kStreams; ++i) {
      if (!byeAt_[i]) return false;
    }
    return true;
  }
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
      if (channel == 0 && size >= 16) takePicturePacket(received_.substr(4, size - 4));
      if (channel % 2 == 0 && channel < 2 * kStreams && size >= 16 &&
          (static_cast<uint8_t>(received_[5]) & 0x80) != 0) {
        // RTP whose marker ends a picture or a sound frame
        markers_[channel / 2].push_back(static_cast<uint16_t>(
            static_cast<uint8_t>(received_[6]) << 8 | static_cast<uint8_t>(received_[7])));
        uint32_t time = 0;
        for (size_t b = 8; b < 12; ++b) time = time << 8 | static_cast<uint8_t>(received_[b]);
        times_[channel / 2].push_back(time);
      }
      if (channel % 2 == 1 && channel < 2 * kStreams) {  // RTCP: a compound packet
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

  // One H.264 RTP packet (single NAL unit or FU-A fragment): keeps the
  // first slice of the picture under way; the marker ends the picture.
  void takePicturePacket(const std::string& packet) {
    const size_t header = 12 + 4 * (static_cast<uint8_t>(packet[0]) & 0x0F);
    if (packet.size() <= header + 1) return;
    const uint8_t indicator = static_cast<uint8_t>(packet[header]);
    const auto isSlice = [](uint8_t nal) { return (nal & 0x1F) == 1 || (nal & 0x1F) == 5; };
    if ((indicator & 0x1F) == 28) {  // FU-A
      const uint8_t fu = static_cast<uint8_t>(packet[header + 1]);
      if ((fu & 0x80) != 0) {
        fragment_.assign(1, static_cast<char>((indicator & 0xE0) | (fu & 0x1F)));
      }
      fragment_ += packet.substr(header + 2);
      if ((fu & 0x40) != 0 && slice_.empty() && isSlice(fu)) slice_ = fragment_;
    } else if (isSlice(indicator) && slice_.empty()) {
      slice_ = packet.substr(header);
    }
    if ((static_cast<uint8_t>(packet[1]) & 0x80) != 0) {
      pictures_.push_back(slice_);
      slice_.clear();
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
  std::vector<uint32_t> times_[kStreams];    // and their RTP times
  std::optional<uint16_t> from_[kStreams];
  std::vector<std::string> pictures_;  // first slice of each picture of stream 0
  std::string slice_;                  // of the picture under way
  std::string fragment_;               // FU-A fragments of the NAL unit under way
  // Each stream's goodbye since the last resetCounts.
  std::optional<std::chrono::steady_clock::time_point> byeAt_[kStreams];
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

}  // namespace rtsp_test
