#include "platform/start_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/stopped_lock_holder.h"
#include "tests/support/test_support.h"

namespace {

class StartLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(program_) << "#!/bin/sh\n";
    std::filesystem::create_directory(root_);
    lock_ = platform::StartLock::programLockFile(root_, program_);
  }

  test_support::TempDir dir_;
  const std::string program_ = dir_.file("program");
  const std::string root_ = dir_.file("registry");
  std::string lock_;
};

TEST_F(StartLockTest, OneHolderAtATimeNamedInTheLockTable) {
  auto first = std::make_unique<platform::StartLock>(lock_);
  ASSERT_TRUE(first->held());
  EXPECT_EQ(first->error(), 0);
  EXPECT_EQ(platform::StartLock::holder(lock_), static_cast<uint32_t>(::getpid()));
  {
    const platform::StartLock second(lock_);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), EWOULDBLOCK);
  }
  first.reset();
  EXPECT_EQ(platform::StartLock::holder(lock_), 0u);
  EXPECT_TRUE(platform::StartLock(lock_).held());
}

// Every path to a program file names one lock; another file has its own,
// and so has the store.
TEST_F(StartLockTest, AProgramFileHasOneLockWhateverItsPath) {
  std::filesystem::create_symlink(program_, dir_.file("link"));
  std::ofstream(dir_.file("other")) << "#!/bin/sh\n";
  EXPECT_EQ(platform::StartLock::programLockFile(root_, dir_.file("link")), lock_);
  EXPECT_EQ(platform::StartLock::programLockFile(root_, dir_.path().string() + "/./program"),
            lock_);
  EXPECT_NE(platform::StartLock::programLockFile(root_, dir_.file("other")), lock_);
  EXPECT_NE(platform::StartLock::storeLockFile(root_), lock_);
}

// Only the store's owner can open the lock folder and its files; root,
// starting for a store of another user, gives them to that user.
TEST_F(StartLockTest, TheLocksAreTheStoreOwnersAlone) {
  std::vector<uid_t> owners = {::geteuid()};
  if (::geteuid() == 0) owners.push_back(65534);
  for (const uid_t owner : owners) {
    SCOPED_TRACE(owner);
    std::filesystem::remove_all(root_ + "/.locks");
    ASSERT_EQ(::chown(root_.c_str(), owner, owner), 0);
    ::chmod(root_.c_str(), 0755);
    const platform::StartLock store(platform::StartLock::storeLockFile(root_));
    const platform::StartLock program(lock_);
    ASSERT_TRUE(store.held());
    ASSERT_TRUE(program.held());
    struct stat folder {};
    ASSERT_EQ(::lstat((root_ + "/.locks").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, owner);
    for (const std::string& file : {platform::StartLock::storeLockFile(root_), lock_}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(file.rfind(root_ + "/.locks/", 0), 0u);
      struct stat lock {};
      ASSERT_EQ(::lstat(file.c_str(), &lock), 0);
      EXPECT_TRUE(S_ISREG(lock.st_mode));
      EXPECT_EQ(lock.st_mode & 07777, 0600u);
      EXPECT_EQ(lock.st_uid, owner);
    }
  }
  if (owners.size() == 1) {
    std::fprintf(stderr, "NOT CHECKED (needs root): locks made by root for another user's store\n");
  }
}

// A lock folder that others could open, or that is not a folder, is no
// place for the locks: nothing is taken there.
TEST_F(StartLockTest, ALockFolderOpenToOthersIsRefused) {
  const std::string folder = root_ + "/.locks";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"open to the group",
       [&] {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0770);
       }},
      {"open to all",
       [&] {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       }},
      {"a link to a folder",
       [&] { std::filesystem::create_directory_symlink(dir_.path(), folder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const platform::StartLock lock(lock_);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.error(), EACCES);
    std::filesystem::remove(folder);
  }
}

// A holder that lets go while the starter pauses: the starter has it after
// that pause.
TEST_F(StartLockTest, AWaitTakesTheLockOnceItsHolderLetsGo) {
  auto first = std::make_unique<platform::StartLock>(lock_);
  ASSERT_TRUE(first->held());
  int pauses = 0;
  const platform::StartLock waited(lock_, 60000, [&](uint32_t) {
    if (++pauses == 3) first.reset();
  });
  EXPECT_TRUE(waited.held());
  EXPECT_EQ(pauses, 3);
}

// A stopped holder never lets go: the wait ends with its patience, and the
// holder is named.
TEST_F(StartLockTest, AStoppedHolderEndsTheWaitWithItsPatience) {
  { const platform::StartLock made(lock_); }
  const test_support::StoppedLockHolder holder(lock_);
  ASSERT_TRUE(holder.stopped());
  int pauses = 0;
  const platform::StartLock waited(lock_, 300, [&](uint32_t ms) {
    ++pauses;
    ::usleep(ms * 1000);
  });
  EXPECT_FALSE(waited.held());
  EXPECT_EQ(waited.error(), EWOULDBLOCK);
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(platform::StartLock::holder(lock_), holder.pid());
}

// A program file that is missing has no lock to wait for.
TEST_F(StartLockTest, AMissingProgramIsNotWaitedFor) {
  const std::string missing = platform::StartLock::programLockFile(root_, dir_.file("missing"));
  EXPECT_EQ(missing, "");
  int pauses = 0;
  const platform::StartLock lock(missing, 60000, [&](uint32_t) { ++pauses; });
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), ENOENT);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(platform::StartLock::holder(missing), 0u);
}

}  // namespace
