// Test support: a stand-in for the HTTP server in front of WebCgiGate, on a
// free loopback port. Answers every GET /api/v1/get_archive with the
// configured status and body and keeps the last request.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class ArchiveApiStub {
 public:
  ArchiveApiStub() {
    server_.Get("/api/v1/get_archive", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> hold(mutex_);
      target_ = request.target;
      authorization_ = request.get_header_value("Authorization");
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ArchiveApiStub() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> hold(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int port() const { return port_; }
  std::string target() {
    std::lock_guard<std::mutex> hold(mutex_);
    return target_;
  }
  std::string authorization() {
    std::lock_guard<std::mutex> hold(mutex_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::string target_;
  std::string authorization_;
};

}  // namespace test_support
