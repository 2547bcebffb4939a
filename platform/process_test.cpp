/*
 * Tests the child-process helpers with real programs and shell scripts. They cover how a child
 * ended and the code that maps to, and the errno left when a start fails. They also check the
 * streams, descriptors, signal mask and folder a child starts with, the lookup of bare program
 * names, and the killing and reaping of a child that is never waited for. A last test reads a
 * child's end without reaping it. Scripts written into the fixture's temporary folder let each
 * case choose its own permissions, and checks that run inside the child shell report failure
 * through distinct exit codes.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// One row holds the script, the exited flag, exit code and signal expected from wait(), and the
// code expected from processExitCode.
struct ExitCase {
  const char* script;
  bool exited;
  int exitCode;
  int signal;
  uint32_t code;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.script; }

class ChildProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ChildProcessExit, ReportsHowTheChildEnded) {
  const ExitCase& c = GetParam();
  auto child = ChildProcess::start("/bin/sh", {"sh", "-c", c.script});
  ASSERT_NE(child, nullptr);
  std::optional<ProcessExit> exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exited, c.exited);
  EXPECT_EQ(exit->exitCode, c.exitCode);
  EXPECT_EQ(exit->signal, c.signal);
  EXPECT_EQ(processExitCode(*exit), c.code);
}

// A shell that kills itself with kill $$ ends by that signal. The mapped code then carries the
// signal number below the high bit, so SIGKILL's 9 becomes 0x80000009.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildProcessExit,
    testing::Values(ExitCase{"exit 0", true, 0, 0, 0}, ExitCase{"exit 1", true, 1, 0, 1},
                    ExitCase{"exit 255", true, 255, 0, 255},
                    ExitCase{"kill -SEGV $$", false, 0, SIGSEGV, 0x8000000Bu},
                    ExitCase{"kill -KILL $$", false, 0, SIGKILL, 0x80000009u}));

class ProcessFixture : public testing::Test {
 protected:
  test_support::TempDir dir_;
  const fs::path folder_ = dir_.path();

  // Sets exactly the given permissions, so a test can create a script that has no execute bit.
  std::string writeScript(const std::string& name, const std::string& body, fs::perms perms) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, perms);
    return path.string();
  }
};

TEST_F(ProcessFixture, AProgramThatCannotRunDoesNotStart) {
  const std::string notExecutable = writeScript("plain", "exit 0", fs::perms::owner_read);
  EXPECT_EQ(ChildProcess::start(notExecutable, {"plain"}), nullptr);
  // A file that exists but is not executable fails with EACCES, while a file that does not exist
  // fails with ENOENT.
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ChildProcess::start((folder_ / "missing").string(), {"missing"}), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProcessFixture, ChildGetsNullStreamsNoFdsNoBlockedSignals) {
  const int fd = open(folder_.c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  // SIGTERM is blocked only around the start, so the child can show that it does not inherit the
  // mask. The old mask is restored right after the start.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // Each failure exits with its own code, 10 to 13: stdin not /dev/null, stdout not /dev/null, the
  // descriptor opened above visible in the child, or a nonzero SigBlk mask.
  const std::string check =
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 10\n"
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 11\n"
      "[ -e /proc/$$/fd/" +
      std::to_string(fd) +
      " ] && exit 12\n"
      "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status || exit 13\n"
      "exit 0";
  auto child = ChildProcess::start("/bin/sh", {"sh", "-c", check});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(fd);
  ASSERT_NE(child, nullptr);
  std::optional<ProcessExit> exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->exitCode, 0);
}

TEST_F(ProcessFixture, RunsInTheGivenFolder) {
  auto child = ChildProcess::start(
      "/bin/sh", {"sh", "-c", "[ \"$(pwd -P)\" = \"$1\" ]", "sh", fs::canonical(folder_).string()},
      folder_.string());
  ASSERT_NE(child, nullptr);
  std::optional<ProcessExit> exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exitCode, 0);
  // A working folder that does not exist makes the start fail.
  EXPECT_EQ(ChildProcess::start("/bin/sh", {"sh"}, (folder_ / "missing").string()), nullptr);
}

TEST_F(ProcessFixture, FindsBareNamesInTheCurrentFolderAndAlongPath) {
  writeScript("velmo_probe", "exit 0", fs::perms::owner_all);
  // Found, but not a program: the caller is told which file it was.
  writeScript("velmo_unrunnable", "exit 0", fs::perms::owner_read);
  const fs::path previous = fs::current_path();
  // This changes the current folder for the whole process. Results are stored and only checked
  // after it is restored, so a failed check cannot leave the folder changed.
  fs::current_path(folder_);
  std::optional<std::string> inCurrentFolder = findProgram("velmo_probe");
  const bool found = inCurrentFolder.has_value() && fs::equivalent(*inCurrentFolder, "velmo_probe");
  std::string unrunnable;
  const bool unrunnableFound = findProgram("velmo_unrunnable", &unrunnable).has_value();
  // errno is copied at once, before the filesystem calls below can overwrite it.
  const int unrunnableError = errno;
  const bool unrunnableNamed =
      !unrunnable.empty() && fs::equivalent(unrunnable, "velmo_unrunnable");
  fs::current_path(previous);
  EXPECT_TRUE(found);
  EXPECT_FALSE(unrunnableFound);
  EXPECT_EQ(unrunnableError, EACCES);
  EXPECT_TRUE(unrunnableNamed) << unrunnable;

  std::optional<std::string> alongPath = findProgram("sh");
  ASSERT_TRUE(alongPath.has_value());
  EXPECT_EQ(access(alongPath->c_str(), X_OK), 0);

  // A name that contains a slash is returned as given, without any search.
  EXPECT_EQ(findProgram("sub/dir/prog"), std::optional<std::string>("sub/dir/prog"));
  EXPECT_FALSE(findProgram("velmo_no_such_program", &unrunnable).has_value());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(unrunnable, "");
}

TEST_F(ProcessFixture, AChildNeverWaitedForIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto child = ChildProcess::start("/bin/sh", {"sh", "-c", "exec sleep 600"});
    ASSERT_NE(child, nullptr);
    pid = child->pid();
  }
  // kill with signal 0 still succeeds on a zombie, so ESRCH here shows that the child was both
  // killed and reaped when its object went out of scope.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// childExit reads a child's end without reaping it: nothing while it runs
// (without blocking), how it ended once it is a zombie, and the zombie stays
// for its reaper; no child of this process is ECHILD.
TEST(ChildExitTest, ReadsTheEndWithoutReaping) {
  auto child = ChildProcess::start("/bin/sleep", {"sleep", "60"});
  ASSERT_NE(child, nullptr);
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  // While the child is still sleeping, a non-blocking read returns nothing at once.
  EXPECT_FALSE(childExit(pid, false).has_value());
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const std::optional<ProcessExit> blocked = childExit(pid, true);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(blocked->exited);
  EXPECT_EQ(blocked->signal, SIGTERM);
  // The blocking read above did not reap the child, so the zombie is still there and reports the
  // same end.
  const std::optional<ProcessExit> again = childExit(pid, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->signal, SIGTERM);
  const std::optional<ProcessExit> reaped = child->wait();
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(reaped->signal, SIGTERM);
  // errno is cleared so that the ECHILD checked below can only come from this call.
  errno = 0;
  EXPECT_FALSE(childExit(pid, false).has_value());
  EXPECT_EQ(errno, ECHILD);
  // The parent of this process is not a child of it, so it also gives ECHILD.
  EXPECT_FALSE(childExit(static_cast<uint32_t>(::getppid()), false).has_value());
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace platform
