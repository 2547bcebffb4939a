/*
 * Tests that product names map to percent-escaped lock files in the run folder, and that a name
 * counts as held while any ProductLock of it lives in any process. Each test points VELMO_RUN_DIR
 * at a fresh temporary folder, and a forked holder killed with SIGKILL shows that the process
 * ending alone frees the name.
 */
#include "platform/product_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

class ProductLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELMO_RUN_DIR", runDir_.c_str(), 1); }
  void TearDown() override { ::unsetenv("VELMO_RUN_DIR"); }

  test_support::TempDir dir_;
  const std::string runDir_ = dir_.file("run/velmo");
};

struct NameCase {
  const wchar_t* name;
  const char* file;
};

TEST_F(ProductLockTest, NamesMapToDistinctFilesInsideTheFolder) {
  // Unsafe characters are percent-escaped as UTF-8 bytes: a space becomes %20, a backslash %5C, a
  // slash %2F, é the two bytes %C3%A9, and the leading dot of "../escape" %2E, so these names stay
  // inside the folder.
  const NameCase cases[] = {
      {L"Vireo Video Lite", "Vireo%20Video%20Lite.lock"},
      {L"Vireo_Video-Lite.2", "Vireo_Video-Lite.2.lock"},
      {L"Global\\Vireo", "Global%5CVireo.lock"},
      {L"../escape", "%2E.%2Fescape.lock"},
      {L"caf\u00e9", "caf%C3%A9.lock"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(platform::productLockPath(c.name), runDir_ + "/" + c.file);
  }
}

TEST_F(ProductLockTest, FolderFallsBackToTheSystemRunFolder) {
  ::unsetenv("VELMO_RUN_DIR");
  EXPECT_EQ(platform::productLockFolder(), "/run/velmo");
}

TEST_F(ProductLockTest, HeldWhileAnyHolderLives) {
  const std::wstring name = L"Vireo Video Driver";
  EXPECT_FALSE(platform::productLockHeld(name));
  EXPECT_FALSE(fs::exists(runDir_)) << "a probe creates nothing";
  {
    platform::ProductLock first(name);
    ASSERT_TRUE(first.held()) << first.error();
    platform::ProductLock second(name);
    ASSERT_TRUE(second.held());
    EXPECT_TRUE(platform::productLockHeld(name));
    EXPECT_FALSE(platform::productLockHeld(L"Vireo Video Lite"));

    platform::ProductLock moved(std::move(first));
    // Reassigning second drops its hold on the name, yet the lock moved out of first keeps the
    // name held.
    second = platform::ProductLock(L"other");
    EXPECT_TRUE(platform::productLockHeld(name));
  }
  EXPECT_FALSE(platform::productLockHeld(name));
  EXPECT_TRUE(fs::exists(platform::productLockPath(name))) << "the file stays for later holders";
}

TEST_F(ProductLockTest, HolderThatDiesReleasesTheName) {
  const std::wstring name = L"Vireo Video Lite";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::ProductLock lock(name);
    const char state = lock.held() ? '1' : '0';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &state, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(state, '1');
  EXPECT_TRUE(platform::productLockHeld(name));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(platform::productLockHeld(name));
}

}  // namespace
