// A test suite that shares one simulated export service; every test starts
// with the simulator reset (no tasks, no requests, no configuration). A
// simulator that does not start fails every test of the suite.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/export_service_simulator.h"

class ExportServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString error;
    simulator_ = ExportServiceSimulator::start(&error).release();
    startError_ = error.toStdString();
  }
  static void TearDownTestSuite() {
    delete simulator_;
    simulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(simulator_, nullptr) << startError_;
    ASSERT_TRUE(simulator_->reset());
  }

  static inline ExportServiceSimulator* simulator_ = nullptr;
  static inline std::string startError_;
};
