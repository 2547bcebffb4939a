// Test support: an XML-RPC server on 127.0.0.1 (the video server's database,
// the light server) that takes one call and answers it with a given
// document, with or without Content-Length (without it, the end of the
// connection ends the answer, as an HTTP/1.0 server sends), in 16 KiB
// pieces as a server sends a long answer, under any status line, whole or
// broken off half-way; or that never answers. It serves
// on a thread of its own; the answer is sent as it is, however large,
// without a copy. A client that gives up first just ends the sending.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/loopback_peer.h"

namespace test_support {

class XmlRpcStandIn {
 public:
  // kCutHalfWay announces twice the body's length and closes after the
  // body: an answer that breaks off half-way.
  enum class Length { kAnnounced, kUntilClose, kCutHalfWay };

  // With an empty body nobody answers: the kernel accepts the connection.
  // `sent`, when given, is called on the server's thread once the whole
  // answer is on its way. `status` is the status line's code and reason.
  explicit XmlRpcStandIn(std::string body, Length length = Length::kAnnounced,
                         std::function<void()> sent = nullptr, std::string status = "200 OK")
      : body_(std::move(body)) {
    if (body_.empty()) return;
    thread_ = std::thread([this, length, sent = std::move(sent), status = std::move(status)] {
      try {
        peer_.accept();
        accepted_ = true;
        // The whole request is read, so that closing sends no reset.
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          const std::string got = peer_.read(1);
          if (got.empty()) return;
          head += got;
        }
        const size_t request = head.find("Content-Length: ");
        if (request == std::string::npos) return;
        peer_.read(std::stoul(head.substr(request + 16)));
        std::string answerHead = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\n";
        if (length != Length::kUntilClose) {
          const size_t announced = body_.size() * (length == Length::kCutHalfWay ? 2 : 1);
          answerHead += "Content-Length: " + std::to_string(announced) + "\r\n";
        }
        peer_.write(answerHead + "Connection: close\r\n\r\n");
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < body_.size(); at += kPiece) {
          peer_.write(body_.data() + at, std::min(kPiece, body_.size() - at));
        }
        if (sent) sent();
      } catch (const std::exception&) {
        // The client gave up first; its box tells.
      }
      peer_.close();
    });
  }
  // A client that never came is stood in for by a connection that ends at
  // once, so the thread ends.
  ~XmlRpcStandIn() {
    if (!thread_.joinable()) return;
    if (!accepted_) {
      const int knock = connectLoopback(port());
      if (knock >= 0) ::close(knock);
    }
    thread_.join();
  }
  XmlRpcStandIn(const XmlRpcStandIn&) = delete;
  XmlRpcStandIn& operator=(const XmlRpcStandIn&) = delete;

  int port() const { return peer_.port(); }

  // The answer whose value is `text` (UTF-8), escaped.
  static std::string answer(const std::string& text) {
    std::string body = "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>";
    body.reserve(body.size() + text.size() + 64);
    for (size_t at = 0; at < text.size();) {
      const size_t special = std::min(text.find_first_of("&<>", at), text.size());
      body.append(text, at, special - at);
      if (special == text.size()) break;
      body += text[special] == '&' ? "&amp;" : text[special] == '<' ? "&lt;" : "&gt;";
      at = special + 1;
    }
    body += "</string></value></param></params></methodResponse>";
    return body;
  }

 private:
  LoopbackPeer peer_;
  std::string body_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

}  // namespace test_support
