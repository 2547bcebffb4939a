// Test suites that play recordings from the simulated media server: the
// recordings are made once per suite (encoding takes a moment) in a
// temporary folder, and every test gets its own simulator serving them. A
// recording that cannot be made fails every test of the suite.
//
//   class MySuite : public recordings::SimulatedRecordings<MySuite> {
//    protected:
//     static void SetUpTestSuite() { makeRecordings({"a.avi"}, RecordingOptions{}); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/recordings/recording_fixture.h"
#include "tests/support/media_server_sim.h"
#include "tests/support/test_support.h"

namespace recordings {

template <class Suite>
class SimulatedRecordings : public ::testing::Test {
 protected:
  // Makes each named recording with the given options; the facts of the last one
  // are kept in facts_.
  static void makeRecordings(const std::vector<std::string>& names, const RecordingOptions& options) {
    dir_ = new test_support::TempDir;
    for (const std::string& name : names) {
      try {
        facts_ = makeRecording(dir_->file(name), options);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(error_, "");
    sim_ = std::make_unique<test_support::MediaServerSim>(dir_->path());
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline std::string error_;
  static inline RecordingFacts facts_;
  std::unique_ptr<test_support::MediaServerSim> sim_;
};

}  // namespace recordings
