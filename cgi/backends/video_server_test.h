// Test support: a test suite that shares one simulated database service,
// started on a loopback address before its first test and stopped after its
// last.
#pragma once

#include <gtest/gtest.h>

#include "cgi/backends/simulated_video_server.h"

// Port 0 takes any free port.
template <int Port>
class VideoServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString error;
    server_ = SimulatedVideoServer::start(Port, &error).release();
    ASSERT_NE(server_, nullptr) << error.toStdString();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static SimulatedVideoServer* server_;
};

template <int Port>
SimulatedVideoServer* VideoServerTest<Port>::server_ = nullptr;
