#include "platform/start_lock.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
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

struct Taken {
  bool held = false;
  int error = 0;
  platform::StartLock::Flaw flaw = platform::StartLock::Flaw::kNone;
};

// Tries the lock of `file` once as user `user`: in this process when that
// is its user, else in a child that becomes that user.
Taken takeAs(uid_t user, const std::string& file) {
  if (user == ::geteuid()) {
    const platform::StartLock lock(file);
    return {lock.held(), lock.error(), lock.flaw()};
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {false, errno, {}};
  const pid_t child = ::fork();
  if (child == 0) {
    Taken taken{false, EPERM, {}};
    if (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
        ::setresuid(user, user, user) == 0) {
      const platform::StartLock lock(file);
      taken = {lock.held(), lock.error(), lock.flaw()};
    }
    (void)!::write(pipe[1], &taken, sizeof taken);
    ::_exit(0);
  }
  ::close(pipe[1]);
  Taken taken{false, ECHILD, {}};
  if (child < 0 || ::read(pipe[0], &taken, sizeof taken) != sizeof taken) taken.error = ECHILD;
  ::close(pipe[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return taken;
}

// Whatever stands where the lock folder or a lock file goes, for root in
// another user's store and for that owner: the lock is refused, and no
// file or folder outside the lock folder changes (owner, mode, contents).
TEST_F(StartLockTest, WhatStandsInTheLocksPlaceIsRefusedAndLeftAsItIs) {
  using Flaw = platform::StartLock::Flaw;
  const bool root = ::geteuid() == 0;
  // Root's store owner and another user; without root, this user alone.
  const uid_t owner = root ? 65534 : ::geteuid();
  const uid_t other = 65533;
  const std::string folder = root_ + "/.locks";
  const std::string store = platform::StartLock::storeLockFile(root_);
  // Outside the store: a file of mode 0600 (root's when root runs), a
  // file of the owner's and a folder of another user.
  const std::string secret = dir_.file("secret");
  const std::string owners = dir_.file("owners");
  const std::string others = dir_.file("others");
  std::ofstream(secret) << "root's own";
  std::ofstream(owners) << "the owner's own";
  std::filesystem::create_directory(others);
  ::chmod(secret.c_str(), 0600);
  ::chmod(owners.c_str(), 0600);
  ::chmod(others.c_str(), 0700);
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(::chown(root_.c_str(), owner, owner), 0);
  ASSERT_EQ(::chown(owners.c_str(), owner, owner), 0);
  if (root) {
    ASSERT_EQ(::chown(others.c_str(), other, other), 0);
  }
  const auto ownersFolder = [&] {
    ::mkdir(folder.c_str(), 0700);
    (void)!::chown(folder.c_str(), owner, owner);
  };
  struct Case {
    const char* what;
    bool needsRoot;  // it needs another user's folder
    std::function<void()> make;
    Flaw flaw;
  } cases[] = {
      {"a link to a root-only file in the folder's place", false,
       [&] { ::symlink(secret.c_str(), folder.c_str()); }, Flaw::kLink},
      {"a link to another user's folder in the folder's place", true,
       [&] { ::symlink(others.c_str(), folder.c_str()); }, Flaw::kLink},
      {"a file in the folder's place", false, [&] { std::ofstream(folder) << "x"; },
       Flaw::kNotFolder},
      {"a folder of another user", true,
       [&] {
         ::mkdir(folder.c_str(), 0700);
         (void)!::chown(folder.c_str(), other, other);
       },
       Flaw::kOtherOwner},
      {"a lock file hard-linked to the owner's file outside", false,
       [&] {
         ownersFolder();
         ::link(owners.c_str(), store.c_str());
       },
       Flaw::kOtherNames},
      {"a link to a root-only file in the lock file's place", false,
       [&] {
         ownersFolder();
         ::symlink(secret.c_str(), store.c_str());
       },
       Flaw::kLink},
      {"a folder in the lock file's place", false,
       [&] {
         ownersFolder();
         ::mkdir(store.c_str(), 0700);
         (void)!::chown(store.c_str(), owner, owner);
       },
       Flaw::kNotFile},
  };
  const std::vector<std::string> outside = {secret, owners, others, dir_.path().string()};
  struct Actor {
    const char* name;
    uid_t user;
  };
  std::vector<Actor> actors = {{"the owner", owner}};
  if (root) actors.push_back({"root", 0});
  for (const Case& c : cases) {
    if (c.needsRoot && !root) {
      std::fprintf(stderr, "NOT CHECKED (needs root): %s\n", c.what);
      continue;
    }
    for (const Actor& actor : actors) {
      SCOPED_TRACE(std::string(c.what) + ", taken by " + actor.name);
      c.make();
      std::vector<std::string> before;
      for (const std::string& path : outside) before.push_back(test_support::portrait(path));
      const std::string made = test_support::portrait(folder);
      const Taken taken = takeAs(actor.user, store);
      EXPECT_FALSE(taken.held);
      EXPECT_EQ(taken.error, EACCES);
      EXPECT_EQ(taken.flaw, c.flaw);
      for (size_t i = 0; i < outside.size(); ++i) EXPECT_EQ(test_support::portrait(outside[i]), before[i]);
      EXPECT_EQ(test_support::portrait(folder), made);
      std::filesystem::remove_all(folder);
    }
  }
  if (!root) std::fprintf(stderr, "NOT CHECKED (needs root): root in another user's store\n");
}

// The owner swaps a link into the lock folder's place as fast as it can
// while root takes and lets go of the store's lock: nothing of root's
// outside the store is given to the owner or changed.
TEST_F(StartLockTest, ALinkRacedIntoTheFolderGivesTheOwnerNothing) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "NOT CHECKED (needs root): a link raced into the lock folder's place\n");
    return;
  }
  const uid_t owner = 65534;
  const std::string folder = root_ + "/.locks";
  const std::string away = root_ + "/away";
  const std::string secret = dir_.file("secret");
  const std::string secrets = dir_.file("secrets");
  std::ofstream(secret) << "root's own";
  ::chmod(secret.c_str(), 0600);
  ::mkdir(secrets.c_str(), 0700);
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(::chown(root_.c_str(), owner, owner), 0);
  const std::string secretBefore = test_support::portrait(secret), secretsBefore = test_support::portrait(secrets);
  const std::string awayLock = away + "/store.lock";
  const pid_t racer = ::fork();
  if (racer == 0) {
    // Only system calls after a fork.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(owner, owner, owner) != 0 ||
        ::setresuid(owner, owner, owner) != 0) {
      ::_exit(1);
    }
    for (unsigned round = 0;; ++round) {
      ::rename(folder.c_str(), away.c_str());
      ::symlink((round % 2 == 0 ? secret : secrets).c_str(), folder.c_str());
      for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
      }
      ::unlink(folder.c_str());
      ::unlink(awayLock.c_str());
      ::rmdir(away.c_str());
    }
  }
  ASSERT_GT(racer, 0);
  int held = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const platform::StartLock lock(platform::StartLock::storeLockFile(root_));
    ++(lock.held() ? held : refused);
  }
  ::kill(racer, SIGKILL);
  int status = 0;
  ::waitpid(racer, &status, 0);
  std::fprintf(stderr, "root took the lock %d times, was refused %d times\n", held, refused);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the racer ran as the owner";
  EXPECT_EQ(test_support::portrait(secret), secretBefore);
  EXPECT_EQ(test_support::portrait(secrets), secretsBefore);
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
