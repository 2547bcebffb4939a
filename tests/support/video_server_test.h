// Test support: a test suite that shares one simulated database service,
// started on a loopback address before its first test and stopped after its
// last. A simulator that does not start fails every test of the suite (an
// assertion in the suite's set-up would only mark them skipped).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/simulated_video_server.h"

// Port 0 takes any free port.
template <int Port>
class VideoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString error;
    server_ = SimulatedVideoServer::start(Port, &error).release();
    startError_ = error.toStdString();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << startError_; }

  static inline SimulatedVideoServer* server_ = nullptr;
  static inline std::string startError_;
};
