// Test support: an XML-RPC server on 127.0.0.1 (the video server's database,
// the light server) that takes one call and answers it with a given
// document, or never answers. It serves on a thread of its own; the answer
// is sent as it is, however large, without a copy.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/loopback_peer.h"

namespace test_support {

class XmlRpcStandIn {
 public:
  // With an empty body nobody answers: the kernel accepts the connection.
  explicit XmlRpcStandIn(std::string body) : body_(std::move(body)) {
    if (body_.empty()) return;
    thread_ = std::thread([this] {
      peer_.accept();
      // The whole request is read, so that closing sends no reset.
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string got = peer_.read(1);
        if (got.empty()) return;
        head += got;
      }
      const size_t length = head.find("Content-Length: ");
      if (length == std::string::npos) return;
      peer_.read(std::stoul(head.substr(length + 16)));
      try {
        peer_.write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                    std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n");
        // In pieces, as a server sends a long answer: the client gets it
        // in many parts.
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < body_.size(); at += kPiece) {
          peer_.write(body_.data() + at, std::min(kPiece, body_.size() - at));
        }
      } catch (const std::runtime_error&) {
        // The client gave up first; its box tells.
      }
      peer_.close();
    });
  }
  ~XmlRpcStandIn() {
    if (thread_.joinable()) thread_.join();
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
  std::thread thread_;
};

}  // namespace test_support
