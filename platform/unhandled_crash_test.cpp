#include "platform/unhandled_crash.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace platform {
namespace {

// Each crash runs in a child (a death test); what the filter saw goes to
// standard error, which the death test matches.

constexpr int64_t kLimitSeconds = 30;
volatile int g_zero = 0;
volatile int g_dividend = 7;
volatile int g_keepRecursing = 1;
std::atomic<uint32_t> g_victimThread{0};

uint32_t threadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

long reportingFilter(CrashPointers* crash) {
  const auto* info = reinterpret_cast<const siginfo_t*>(crash->signalInfo);
  const auto* context = reinterpret_cast<const ucontext_t*>(crash->context);
  std::fprintf(
      stderr, "filter: signal %d, %s thread, victim %s, context %s\n", crash->signal,
      crash->threadId == threadId() ? "crashing" : "another",
      crash->threadId == g_victimThread.load() ? "matches" : "differs",
      info->si_signo == crash->signal && context->uc_mcontext.gregs[REG_RSP] != 0 ? "ok" : "bad");
  return 1;
}

long crashingFilter(CrashPointers*) {
  std::fputs("filter entered\n", stderr);
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
  return 1;
}

__attribute__((noinline)) void writeThroughNull() {
  g_victimThread = threadId();
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

__attribute__((noinline)) int overflowStack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) g_victimThread = threadId();
  return g_keepRecursing ? overflowStack(depth + 1) + frame[0] : frame[0];
}

void throwUncaught() {
  g_victimThread = threadId();
  throw std::runtime_error("nobody catches this");
}

// The death test itself catches what leaves its statement.
void throwThroughNoexcept() noexcept { throwUncaught(); }

void divideByZero() {
  g_victimThread = threadId();
  std::printf("%d\n", g_dividend / g_zero);
}

void onNewThread(void (*crash)()) { std::thread(crash).join(); }

void blockEverySignal() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// As GLib starts its worker: the new thread inherits a mask that blocks
// every signal.
void onThreadStartedWithEverySignalBlocked(void (*crash)()) {
  blockEverySignal();
  onNewThread(crash);
}

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  const char* stderrPattern;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class UnhandledCrash : public testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(UnhandledCrash, ReachesTheFilterAndEndsWithTheSignal) {
  const CrashCase& c = GetParam();
  EXPECT_EXIT(
      {
        setUnhandledCrashFilter(reportingFilter, kLimitSeconds);
        c.crash();
      },
      testing::KilledBySignal(c.signal), c.stderrPattern);
}

const char* const kReported = "filter: signal [0-9]+, crashing thread, victim matches, context ok";

INSTANTIATE_TEST_SUITE_P(
    Table, UnhandledCrash,
    testing::Values(CrashCase{"NullWrite", writeThroughNull, SIGSEGV, kReported},
                    CrashCase{"NullWriteOnAnotherThread", [] { onNewThread(writeThroughNull); },
                              SIGSEGV, kReported},
                    CrashCase{"StackOverflow", [] { overflowStack(0); }, SIGSEGV, kReported},
                    CrashCase{"StackOverflowOnAnotherThread",
                              [] { onNewThread([] { overflowStack(0); }); }, SIGSEGV, kReported},
                    CrashCase{"DivisionByZero", divideByZero, SIGFPE, kReported},
                    CrashCase{"Abort",
                              [] {
                                g_victimThread = threadId();
                                abort();
                              },
                              SIGABRT, kReported},
                    CrashCase{"UncaughtException", throwThroughNoexcept, SIGABRT,
                              "^filter: signal 6, crashing thread, victim matches, context ok\n"
                              "terminate called after throwing an instance of 'St13runtime_error'\n"
                              "  what\\(\\):  nobody catches this\n$"},
                    CrashCase{"UncaughtExceptionOnAnotherThread",
                              [] { onNewThread(throwUncaught); }, SIGABRT, kReported},
                    CrashCase{"NullWriteOnAThreadStartedWithEverySignalBlocked",
                              [] { onThreadStartedWithEverySignalBlocked(writeThroughNull); },
                              SIGSEGV, kReported},
                    CrashCase{"DivisionByZeroOnAThreadStartedWithEverySignalBlocked",
                              [] { onThreadStartedWithEverySignalBlocked(divideByZero); }, SIGFPE,
                              kReported}));

// A program started with every signal blocked (by a server's thread, say):
// setting the filter unblocks the crash signals on the installing thread.
TEST(UnhandledCrashMask, SettingTheFilterUnblocksTheCrashSignalsOfTheCallingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        blockEverySignal();
        setUnhandledCrashFilter(reportingFilter, kLimitSeconds);
        writeThroughNull();
      },
      testing::KilledBySignal(SIGSEGV), kReported);
}

size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Setting the filter leaves nothing standing.
TEST(UnhandledCrashSetup, SettingTheFilterStartsNoThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const size_t before = threadCount();
        setUnhandledCrashFilter(reportingFilter, kLimitSeconds);
        const size_t after = threadCount();
        std::fprintf(stderr, "threads: %zu then %zu\n", before, after);
        std::_Exit(after == before ? 0 : 1);
      },
      testing::ExitedWithCode(0), "threads: ");
}

TEST(UnhandledCrashDefault, NoFilterGivesTheDefaultHandling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setUnhandledCrashFilter(reportingFilter, kLimitSeconds);
        setUnhandledCrashFilter(nullptr, kLimitSeconds);
        std::fputs("no filter\n", stderr);
        writeThroughNull();
      },
      testing::KilledBySignal(SIGSEGV), "^no filter\n$");
}

// Another thread exits while the filter runs: the exit waits, and the
// process ends with the crash's signal, never with the exit's status. Here
// the filter never returns, so the exit's own bound (the limit, 0 here,
// and the grace period) ends it.
std::atomic<bool> g_filterEntered{false};

long endlessFilter(CrashPointers*) {
  g_filterEntered = true;
  for (;;) pause();
}

void exitDuringTheHandOver(void (*exitNow)(int)) {
  setUnhandledCrashFilter(endlessFilter, 0);
  std::thread(writeThroughNull).detach();
  while (!g_filterEntered) std::this_thread::yield();
  std::fputs("exiting\n", stderr);
  exitNow(0);
}

TEST(UnhandledCrashExit, AnExitDuringTheHandOverEndsWithTheCrashsSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitDuringTheHandOver(std::exit), testing::KilledBySignal(SIGSEGV), "^exiting\n$");
  EXPECT_EXIT(exitDuringTheHandOver(std::quick_exit), testing::KilledBySignal(SIGSEGV),
              "^exiting\n$");
}

TEST(UnhandledCrashDefault, ACrashInsideTheFilterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setUnhandledCrashFilter(crashingFilter, kLimitSeconds);
        abort();
      },
      testing::KilledBySignal(SIGSEGV), "^filter entered\n$");
}

// The first process of a pid namespace (a container's entry point without
// an init): the kernel drops a default-action signal that process sends
// itself, but not a fault, so the crash's signal comes from a fault of its
// kind. SIGABRT has none: the process ends with exit code 134.
struct NamespaceInitCase {
  const char* name;
  void (*crash)();
  const char* end;  // how the first process ended, as its parent says
};

void PrintTo(const NamespaceInitCase& c, std::ostream* os) { *os << c.name; }

class UnhandledCrashAsNamespaceInit : public testing::TestWithParam<NamespaceInitCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a new user and pid namespace the death test's process starts the
// namespace's first process, which crashes, and writes how it ended.
void crashAsNamespaceInit(void (*crash)()) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) std::_Exit(2);
  const pid_t first = fork();
  if (first == 0) {
    if (getpid() != 1) std::_Exit(3);
    setUnhandledCrashFilter(reportingFilter, kLimitSeconds);
    crash();
    std::_Exit(4);
  }
  int status = 0;
  if (first < 0 || waitpid(first, &status, 0) != first) std::_Exit(5);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "killed by signal %d\n", WTERMSIG(status));
  } else {
    std::fprintf(stderr, "exit code %d\n", WEXITSTATUS(status));
  }
  std::_Exit(0);
}

TEST_P(UnhandledCrashAsNamespaceInit, EndsWithTheCrashsSignalWhereAFaultRaisesIt) {
  const NamespaceInitCase& c = GetParam();
  EXPECT_EXIT(crashAsNamespaceInit(c.crash), testing::ExitedWithCode(0),
              std::string(kReported) + "\n" + c.end + "\n$");
}

void raiseOnThisThread(int sig) {
  g_victimThread = threadId();
  raise(sig);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnhandledCrashAsNamespaceInit,
    testing::Values(
        NamespaceInitCase{"NullWrite", writeThroughNull, "killed by signal 11"},
        NamespaceInitCase{"NullWriteOnAnotherThread", [] { onNewThread(writeThroughNull); },
                          "killed by signal 11"},
        NamespaceInitCase{"DivisionByZero", divideByZero, "killed by signal 8"},
        NamespaceInitCase{"IllegalInstruction", [] { raiseOnThisThread(SIGILL); },
                          "killed by signal 4"},
        NamespaceInitCase{"BusError", [] { raiseOnThisThread(SIGBUS); }, "killed by signal 7"},
        NamespaceInitCase{"Abort", [] { raiseOnThisThread(SIGABRT); }, "exit code 134"}));

}  // namespace
}  // namespace platform
