/*
 * Runs startChild, waitForChild and killChild on /bin/sh scripts. The cases cover an exit status
 * coming back, an execve failure reported as a start failure, the state the child inherits, a
 * caller's wait ending at its deadline, and the guardian killing the child at the child's own
 * deadline. A deadline case also checks the guardian's name and that the guardian is reaped
 * afterwards.
 */
#include "platform/signal_safe_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Passed as envp, so the shell runs with the test's own environment.
extern "C" char** environ;

constexpr int64_t kSecond = 1000000000;

// Keeps errno from right after startChild, before later calls can change it; error means something
// only when ok is false.
struct Started {
  bool ok = false;
  int error = 0;
  SignalSafeChild child;
};

// arguments owns the strings and argv points into them. These pointers only have to live until
// startChild returns, because the caller stays suspended until the child's execve.
Started startShell(const std::string& script, const char* path = "/bin/sh",
                   int64_t deadlineNs = 0) {
  std::vector<std::string> arguments{"sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  Started started;
  started.ok = startChild(path, argv.data(), environ, deadlineNs, &started.child);
  started.error = errno;
  return started;
}

TEST(SignalSafeChild, ReportsTheExitStatusAndIsReaped) {
  Started started = startShell("exit 3");
  ASSERT_TRUE(started.ok);
  const pid_t pid = started.child.pid;
  int status = 0;
  ASSERT_EQ(waitForChild(&started.child, monotonicNanoseconds() + 10 * kSecond, &status),
            ChildWait::kEnded);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // After reaping, the id no longer names a process, so kill with signal 0 fails.
  EXPECT_EQ(kill(pid, 0), -1) << "reaped";
  // waitForChild resets the whole struct to its defaults once the child is reaped.
  EXPECT_EQ(started.child.pidfd, -1);
}

TEST(SignalSafeChild, AProgramThatCannotRunIsNotStarted) {
  // execve fails in the child, and its ENOENT comes back through startChild's errno.
  Started started = startShell("exit 0", "/nonexistent/program");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.error, ENOENT);
}

// The child gets what ChildProcess gives, whatever the caller has blocked,
// ignored or left open.
TEST(SignalSafeChild, GetsNullStreamsNoFdsDefaultSignals) {
  // Opened without O_CLOEXEC, so only the child's own descriptor closing can keep it out; the
  // script exits 12 if it is still there.
  const int fd = open("/", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  sigaction(SIGPIPE, &ignore, &previousPipe);
  // Each check exits with its own code, 10 to 14, so a failing status names the check; SigBlk and
  // SigIgn must be all-zero masks.
  const std::string check =
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 10\n"
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 11\n"
      "[ -e /proc/$$/fd/" +
      std::to_string(fd) +
      " ] && exit 12\n"
      "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status || exit 13\n"
      "grep -q '^SigIgn:[[:space:]]*0*$' /proc/self/status || exit 14\n"
      "exit 0";
  Started started = startShell(check);
  // The mask and SIGPIPE disposition are restored before any assertion, so a failed one cannot
  // leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  close(fd);
  ASSERT_TRUE(started.ok);
  int status = 0;
  ASSERT_EQ(waitForChild(&started.child, monotonicNanoseconds() + 10 * kSecond, &status),
            ChildWait::kEnded);
  // A status of 0 means a normal exit with code 0, so every check passed.
  EXPECT_EQ(status, 0) << "exit " << WEXITSTATUS(status);
}

TEST(SignalSafeChild, AWaitEndsAtItsDeadlineAndTheChildCanBeKilled) {
  Started started = startShell("exec sleep 60");
  ASSERT_TRUE(started.ok);
  const pid_t pid = started.child.pid;
  const int64_t begin = monotonicNanoseconds();
  int status = 0;
  // sleep 60 outlives the 0.2-second deadline, so the wait must time out.
  EXPECT_EQ(waitForChild(&started.child, begin + kSecond / 5, &status), ChildWait::kTimedOut);
  const int64_t waited = monotonicNanoseconds() - begin;
  EXPECT_GE(waited, kSecond / 5);
  // The upper bound is loose; it only catches a wait that ignored its deadline.
  EXPECT_LT(waited, 5 * kSecond);
  // killChild signals through the pidfd, reaps the child and resets the struct, so pid reads -1.
  killChild(&started.child);
  EXPECT_EQ(kill(pid, 0), -1) << "killed and reaped";
  EXPECT_EQ(started.child.pid, -1);
}

// A child given a deadline is ended there by its guardian, without the
// caller's help (the caller waits far beyond it), also when the child is
// stopped, and when the thread that started it has ended (the guardian
// does not end with that thread); the guardian goes by a name of its own,
// and is gone once the child is reaped.
struct DeadlineCase {
  const char* script;
  // Starts the child from a thread that is joined before the wait, so the guardian must outlive
  // the thread that made it.
  bool fromEndedThread;
};

class SignalSafeChildDeadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(SignalSafeChildDeadline, EndsTheChildAtItsDeadline) {
  // begin anchors both deadlines: the guardian's at 0.2 seconds and the caller's wait at 30. A
  // SIGKILL death within 10 seconds therefore comes from the guardian.
  const int64_t begin = monotonicNanoseconds();
  Started started;
  if (GetParam().fromEndedThread) {
    // The thread is joined before anything reads started.
    std::thread([&] { started = startShell(GetParam().script, "/bin/sh", begin + kSecond / 5); })
        .join();
  } else {
    started = startShell(GetParam().script, "/bin/sh", begin + kSecond / 5);
  }
  ASSERT_TRUE(started.ok);
  const pid_t guardian = started.child.guardian;
  // A positive id means the guardian was forked.
  ASSERT_GT(guardian, 0);
  EXPECT_EQ(started.child.guardianError, 0);
  // comm holds the name the guardian took before its fork, so the check passes even after it has
  // exited and is a zombie.
  std::ifstream comm("/proc/" + std::to_string(guardian) + "/comm");
  std::string name;
  std::getline(comm, name);
  // Named at its start: a zombie already when the deadline has passed.
  EXPECT_EQ(name, "child-guardian");
  int status = 0;
  ASSERT_EQ(waitForChild(&started.child, begin + 30 * kSecond, &status), ChildWait::kEnded);
  const int64_t waited = monotonicNanoseconds() - begin;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_GE(waited, kSecond / 5);
  EXPECT_LT(waited, 10 * kSecond);
  // waitForChild reaps the guardian too.
  EXPECT_EQ(kill(guardian, 0), -1) << "the guardian is reaped";
  EXPECT_EQ(started.child.guardian, -1);
}

// The cases are a sleeping child, a shell that stops itself with SIGSTOP, and a sleeping child
// started from a thread that has ended.
INSTANTIATE_TEST_SUITE_P(Table, SignalSafeChildDeadline,
                         testing::Values(DeadlineCase{"exec sleep 60", false},
                                         DeadlineCase{"kill -STOP $$; exit 0", false},
                                         DeadlineCase{"exec sleep 60", true}));

}  // namespace
}  // namespace platform
