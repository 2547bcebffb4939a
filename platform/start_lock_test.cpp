#include "platform/start_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "tests/support/stopped_lock_holder.h"
#include "tests/support/test_support.h"

namespace {

class StartLockTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(program_) << "#!/bin/sh\n"; }

  test_support::TempDir dir_;
  const std::string program_ = dir_.file("program");
};

TEST_F(StartLockTest, OneHolderAtATimeNamedInTheLockTable) {
  auto first = std::make_unique<platform::StartLock>(program_);
  ASSERT_TRUE(first->held());
  EXPECT_EQ(first->error(), 0);
  EXPECT_EQ(platform::StartLock::holder(program_), static_cast<uint32_t>(::getpid()));
  {
    const platform::StartLock second(program_);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  first.reset();
  EXPECT_EQ(platform::StartLock::holder(program_), 0u);
  EXPECT_TRUE(platform::StartLock(program_).held());
}

// A holder that lets go while the starter pauses: the starter has it after
// that pause.
TEST_F(StartLockTest, AWaitTakesTheLockOnceItsHolderLetsGo) {
  auto first = std::make_unique<platform::StartLock>(program_);
  ASSERT_TRUE(first->held());
  int pauses = 0;
  const platform::StartLock waited(program_, 60000, [&](uint32_t) {
    if (++pauses == 3) first.reset();
  });
  EXPECT_TRUE(waited.held());
  EXPECT_EQ(pauses, 3);
}

// A stopped holder never lets go: the wait ends with its patience, and the
// holder is named.
TEST_F(StartLockTest, AStoppedHolderEndsTheWaitWithItsPatience) {
  const test_support::StoppedLockHolder holder(program_);
  ASSERT_TRUE(holder.stopped());
  int pauses = 0;
  const platform::StartLock waited(program_, 300, [&](uint32_t ms) {
    ++pauses;
    ::usleep(ms * 1000);
  });
  EXPECT_FALSE(waited.held());
  EXPECT_EQ(waited.error(), EWOULDBLOCK);
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(platform::StartLock::holder(program_), holder.pid());
}

// A path that cannot be opened is no lock to wait for.
TEST_F(StartLockTest, AMissingFileIsNotWaitedFor) {
  int pauses = 0;
  const platform::StartLock lock(dir_.file("missing"), 60000, [&](uint32_t) { ++pauses; });
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), ENOENT);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(platform::StartLock::holder(dir_.file("missing")), 0u);
}

}  // namespace
