#include "platform/process_info.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/text.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A copy of sleep running under a chosen name; killed and reaped at the end.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& path) : path_(path) {
    fs::copy_file("/bin/sleep", path);
    const std::string program = path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    // posix_spawn returns once the child has run exec, so /proc shows the
    // copy from here on.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Sleeper() { reap(); }
  void reap() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  fs::path path_;
  pid_t pid_ = 0;
};

struct ImageCase {
  const char* fileName;
  bool removeFile;  // the kernel then marks the link " (deleted)"
};

class ProcessImagePathTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ProcessImagePathTest, ReportsExecutablePathAndParent) {
  test_support::TempDir dir;
  const fs::path program = dir.path() / GetParam().fileName;
  Sleeper child(program);
  ASSERT_NE(child.pid(), 0u);
  if (GetParam().removeFile) fs::remove(program);

  EXPECT_EQ(platform::processImagePath(child.pid()), platform::utf8ToWide(program.string()));
  EXPECT_EQ(platform::parentProcessId(child.pid()), platform::currentProcessId());
  EXPECT_EQ(platform::openProcessError(child.pid()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, ProcessImagePathTest,
                         ::testing::Values(ImageCase{"plain", false},
                                           ImageCase{"blank and ) paren (x", false},
                                           ImageCase{"removed", true},
                                           ImageCase{"named (deleted)", false},
                                           ImageCase{"named twice (deleted)", true}));

TEST(ProcessInfoTest, EndedProcessIsNotFound) {
  test_support::TempDir dir;
  Sleeper child(dir.path() / "short");
  const uint32_t pid = child.pid();
  ASSERT_NE(pid, 0u);
  child.reap();

  EXPECT_EQ(platform::openProcessError(pid), static_cast<uint32_t>(ESRCH));
  EXPECT_EQ(platform::processImagePath(pid), L"");
  EXPECT_EQ(platform::parentProcessId(pid), 0u);
}

TEST(ProcessInfoTest, OwnProcessAndItsParent) {
  EXPECT_EQ(platform::currentImagePath(),
            platform::utf8ToWide(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_EQ(platform::parentProcessId(platform::currentProcessId()),
            static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(platform::processImagePath(0), L"");
}

// A pid namespace whose /proc is another namespace's (a container that
// mounts none of its own): the process's own id names another process
// there, the namespace's first process that of the whole machine.
TEST(ProcessInfoTest, OwnImageInAPidNamespaceWithoutItsOwnProc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::wstring own = platform::currentImagePath();
  ASSERT_FALSE(own.empty());
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(2);
        const pid_t first = ::fork();
        if (first == 0) ::_exit(::getpid() == 1 && platform::currentImagePath() == own ? 0 : 1);
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(3);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
      },
      testing::ExitedWithCode(0), "");
}

// The one reader of /proc/<pid>/stat: a running, a stopped and an ended (not
// yet reaped) child, whose name holds blanks and brackets.
TEST(ProcessInfoTest, ReadsTheStateOfRunningStoppedAndEndedChildren) {
  test_support::TempDir dir;
  Sleeper child(dir.path() / "a ) b (c");
  const uint32_t pid = child.pid();
  ASSERT_NE(pid, 0u);
  std::optional<platform::ProcessStat> stat = platform::processStat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->state, 'Z');
  EXPECT_EQ(stat->parentId, platform::currentProcessId());
  EXPECT_FALSE(stat->exitBegun);
  const std::optional<platform::ProcessStat> own = platform::processStat(platform::currentProcessId());
  ASSERT_TRUE(own.has_value());
  // Started after this process, in clock ticks after boot.
  EXPECT_GE(stat->startTicks, own->startTicks);
  EXPECT_GE(platform::processRunningMs(platform::currentProcessId()),
            platform::processRunningMs(pid));

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
  stat = platform::processStat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'T');

  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  stat = platform::processStat(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_TRUE(stat->exitBegun);
  EXPECT_EQ(platform::parentProcessId(pid), platform::currentProcessId());

  child.reap();
  EXPECT_FALSE(platform::processStat(pid).has_value());
  EXPECT_EQ(platform::processRunningMs(pid), 0);
}

}  // namespace
