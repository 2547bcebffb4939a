// Test support for the desktop tools: an HTTP peer on loopback that takes
// each connection, reads the whole request and closes the connection
// without an answer (a server that gives up on a call).
#pragma once

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/loopback_peer.h"

namespace desktop_test {

class ClosingPeer {
 public:
  ClosingPeer()
      : thread_([this] {
          try {
            while (!stop_) {
              peer_.accept();
              // The whole request is read, so that the close sends no reset.
              std::string head;
              while (head.find("\r\n\r\n") == std::string::npos) {
                const std::string got = peer_.read(1);
                if (got.empty()) break;
                head += got;
              }
              const size_t length = head.find("Content-Length: ");
              if (length != std::string::npos) peer_.read(std::stoul(head.substr(length + 16)));
              peer_.close();
            }
          } catch (const std::exception&) {
          }
        }) {}
  // The waiting accept is ended by a connection of its own.
  ~ClosingPeer() {
    stop_ = true;
    const int knock = test_support::connectLoopback(port());
    if (knock >= 0) ::close(knock);
    thread_.join();
  }
  ClosingPeer(const ClosingPeer&) = delete;
  ClosingPeer& operator=(const ClosingPeer&) = delete;

  int port() const { return peer_.port(); }

 private:
  test_support::LoopbackPeer peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace desktop_test
