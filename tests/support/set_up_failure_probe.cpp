// A GoogleTest program whose suite set-up fails, for the check that such a
// run is counted as failed (never_skipped_check.py).
#include <gtest/gtest.h>

namespace {

class SetUpFails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the simulator did not start"; }
};

TEST_F(SetUpFails, NeverRunsItsBody) { SUCCEED(); }

}  // namespace
