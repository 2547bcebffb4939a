// A test suite that shares one simulated export service; every test starts
// with the simulator reset (no tasks, no requests, no configuration).
#pragma once

#include <gtest/gtest.h>

#include "cgi/backends/export_client_simulator.h"

class ExportServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString error;
    simulator_ = ExportServiceSimulator::start(&error).release();
    ASSERT_NE(simulator_, nullptr) << error.toStdString();
  }
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(simulator_, nullptr);
    ASSERT_TRUE(simulator_->reset());
  }

  static inline ExportServiceSimulator* simulator_ = nullptr;
};
