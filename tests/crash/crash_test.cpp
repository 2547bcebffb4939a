// End to end: crashing_program installs the crash handler and crashes; the
// real vrdump writes the dump; lldb opens it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "dump_writer/testing/minidump_reader.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "tests/support/media_samples.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using minidump_testing::MinidumpFile;

constexpr const char* kInfo = "build 7, host x";
constexpr const char* kHeapMarker = "VRDUMP-HEAP-MARKER-1234";
constexpr int kCommentStream = 11;
constexpr int kExceptionStream = 6;
constexpr int kThreadListStream = 3;

// The exception stream begins with the crashing thread's id.
uint32_t crashingThreadOf(const MinidumpFile& dump) {
  const std::optional<minidump_testing::Stream> stream = dump.stream(kExceptionStream);
  return stream ? dump.u32(stream->rva) : 0;
}

std::string binFolder() {
  if (const char* build = std::getenv("VELMO_BUILD_DIR")) return std::string(build) + "/bin";
  return (fs::path(platform::wideToUtf8(platform::currentImagePath())).parent_path() / ".." / "bin")
      .string();
}

// Runs a program to its end; a run that hangs is killed after a generous
// bound, so the test ends either way.
struct Finished {
  pid_t pid = 0;
  platform::ProcessExit exit;
};

Finished runBounded(const std::vector<std::string>& argv, const fs::path& folder,
                    std::chrono::seconds bound = std::chrono::minutes(3)) {
  Finished run;
  auto child = platform::ChildProcess::start(argv[0], argv, folder.string());
  if (child == nullptr) return run;
  run.pid = child->pid();
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!done.wait_for(hold, bound, [&] { return finished; })) kill(run.pid, SIGKILL);
  });
  const std::optional<platform::ProcessExit> exit = child->wait();
  {
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  if (exit) run.exit = *exit;
  return run;
}

// lldb's output for `commands` (its -o options), in batch mode.
std::string lldbOutput(const std::string& commands) {
  return test_support::runCommand("timeout 300 lldb -b " + commands + " 2>&1");
}

// The crashing thread's backtrace, or with `all` every thread's.
std::string lldbBacktrace(const fs::path& dump, bool all = false) {
  return lldbOutput("-c '" + dump.string() + "' -o '" + (all ? "bt all" : "bt") + "'");
}

// The backtrace shows the crash's signal and the function it came from.
void expectCrashShown(const std::string& backtrace, int signal, const std::string& function) {
  EXPECT_NE(backtrace.find(std::string("stop reason = signal SIG") + sigabbrev_np(signal)),
            std::string::npos)
      << backtrace.substr(0, 4000);
  EXPECT_NE(backtrace.find("crashing_program`" + function), std::string::npos)
      << backtrace.substr(0, 4000);
}

std::vector<fs::path> dumpsIn(const fs::path& folder) {
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() &&
        entry.path().filename().string().find(".dmp") != std::string::npos) {
      dumps.push_back(entry.path());
    }
  }
  return dumps;
}

// The hand-over's names of the crashed process `pid` in /dev/shm (each is
// its connection and a suffix: crashing_program_12 is not
// crashing_program_123's, which a test beside this one may hold).
std::vector<std::string> sharedMemoryNamesOf(pid_t pid) {
  std::vector<std::string> names;
  const std::string connection = "crashing_program_" + std::to_string(pid) + "_";
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().find(connection) != std::string::npos) {
      names.push_back(entry.path().string());
    }
  }
  return names;
}

// Processes whose command line has the crashed process's connection as an
// argument (its last): a writer left running. A whole argument, so that the
// writer of crashing_program_123, which a test beside this one may have
// running, is not taken for crashing_program_12's.
std::vector<pid_t> writersOf(pid_t pid) {
  std::vector<pid_t> writers;
  // Arguments in /proc/<pid>/cmdline end with NUL; one is put before the first.
  const std::string argument = '\0' + ("crashing_program_" + std::to_string(pid)) + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string commandLine = test_support::readFile((entry.path() / "cmdline").string());
    if (('\0' + commandLine).find(argument) != std::string::npos)
      writers.push_back(std::stoi(name));
  }
  return writers;
}

// A run that ended by `signal`, its hand-over's names gone from /dev/shm and
// no writer of it left running.
void expectEndedBy(const Finished& run, int signal) {
  EXPECT_FALSE(run.exit.exited) << "exit code " << run.exit.exitCode;
  EXPECT_EQ(run.exit.signal, signal) << "the process ends with the crash's own signal";
  EXPECT_TRUE(sharedMemoryNamesOf(run.pid).empty());
  EXPECT_TRUE(writersOf(run.pid).empty()) << "no writer left running";
}

// From the time the program wrote just before its crash to the dump's last
// change (the writer renames the complete file, which keeps that time).
std::chrono::milliseconds crashToDump(const fs::path& crashTimeFile, const fs::path& dump) {
  const int64_t crashed = std::stoll(test_support::readFile(crashTimeFile.string()));
  struct stat st {};
  stat(dump.c_str(), &st);
  const int64_t written = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return std::chrono::milliseconds((written - crashed) / 1000000);
}

// On a quiet machine a dump comes within a second of the crash (make bench
// measures it: tests/bench/crash_dump). This limit only catches a hand-over
// that hangs, or waits for the writer's time-out (30 s), on a busy machine.
constexpr std::chrono::milliseconds kCrashToDumpLimit{10000};

constexpr const char* kNullFunction = "(anonymous namespace)::writeThroughNullPointer()";

struct CrashCase {
  const char* mode;
  int signal;
  const char* function;
  const char* dumpFolder;  // relative to the run's folder; empty: the folder itself
  bool oneCpu = false;     // every thread on the one CPU, as in WebCgiGate
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.mode << (c.oneCpu ? " on one CPU" : "");
}

// A run of the crashing program in a folder of its own, with the product's
// logging set up there.
template <class Case>
class LoggedRun : public testing::TestWithParam<Case> {
 protected:
  test_support::TempDir dir_;
  test_support::ProductLogging logging_{dir_.path()};
};

class CrashHandOver : public LoggedRun<CrashCase> {};

TEST_P(CrashHandOver, LeavesACompleteDumpThatLldbOpens) {
  const CrashCase& c = GetParam();
  std::vector<std::string> argv{binFolder() + "/crashing_program",
                                c.mode,
                                "--info",
                                kInfo,
                                "--log",
                                dir_.file("app.log"),
                                "--crash-time",
                                dir_.file("crash-time")};
  if (c.oneCpu) argv.push_back("--one-cpu");
  if (*c.dumpFolder != '\0') {
    argv.push_back("--dump-folder");
    argv.push_back(dir_.file(c.dumpFolder));
  }
  const Finished run = runBounded(argv, dir_.path());
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, c.signal);

  const fs::path folder = *c.dumpFolder != '\0' ? dir_.path() / c.dumpFolder : dir_.path();
  const std::vector<fs::path> dumps = dumpsIn(folder);
  ASSERT_EQ(dumps.size(), 1u) << "one dump, and no temporary file left";
  const std::chrono::milliseconds elapsed = crashToDump(dir_.file("crash-time"), dumps[0]);
  std::printf("%s: crash to dump %lld ms\n", c.mode, static_cast<long long>(elapsed.count()));
  EXPECT_LT(elapsed, kCrashToDumpLimit);
  const std::string name = dumps[0].filename().string();
  EXPECT_TRUE(
      std::regex_match(name, std::regex("crashing_program_" + std::to_string(run.pid) +
                                        "_\\d{4}-\\d\\d-\\d\\dT\\d\\d\\.\\d\\d\\.\\d\\d\\.dmp")))
      << name;
  EXPECT_EQ(fs::status(dumps[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const MinidumpFile dump(test_support::readFile(dumps[0].string()));
  ASSERT_TRUE(dump.valid());
  EXPECT_EQ(dump.streamBytes(kCommentStream), minidump_testing::utf16Bytes(u"build 7, host x"));

  // The crashing thread wrote the hand-over's lines into the program's log,
  // whatever the crashed thread held.
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  for (const char* step :
       {"Prepare dump creation", "Try loop", "Dump file is written by means of external process"}) {
    EXPECT_NE(log.find(std::string("|TRACE| ") + std::to_string(crashingThreadOf(dump)) +
                       " @ CustomUnhandledExceptionFilter @ " + step),
              std::string::npos)
        << step << " in:\n"
        << log;
  }
  EXPECT_NE(log.find("|     | SetEvent"), std::string::npos) << log;
  EXPECT_EQ(log.find("|ERROR|"), std::string::npos) << log;

  const std::string writerLog = test_support::readTextFile(dir_.file("app-vrdump.log"));
  EXPECT_NE(writerLog.find("Dump file \"" + name + "\" is written"), std::string::npos)
      << writerLog;
  EXPECT_NE(writerLog.find("Target process additional info:\n\tbuild 7\n\thost x"),
            std::string::npos);

  expectCrashShown(lldbBacktrace(dumps[0]), c.signal, c.function);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashHandOver,
    testing::Values(
        CrashCase{"null", SIGSEGV, "(anonymous namespace)::writeThroughNullPointer()", ""},
        CrashCase{"null-on-thread", SIGSEGV, "(anonymous namespace)::writeThroughNullPointer()",
                  ""},
        // The program's own SIGCHLD handler reaps every child.
        CrashCase{"null-on-thread-reaping-children", SIGSEGV, kNullFunction, ""},
        CrashCase{"null-on-blocked-thread", SIGSEGV,
                  "(anonymous namespace)::writeThroughNullPointer()", ""},
        CrashCase{"abort", SIGABRT, "(anonymous namespace)::abortNow()", ""},
        CrashCase{"uncaught-exception", SIGABRT, "(anonymous namespace)::throwUncaughtException()",
                  "dumps/a"},
        CrashCase{"stack-overflow", SIGSEGV, "(anonymous namespace)::recurseWithoutEnd(", ""},
        CrashCase{"stack-overflow-on-thread", SIGSEGV, "(anonymous namespace)::recurseWithoutEnd(",
                  ""},
        // The crashed thread holds its allocator arena's lock.
        CrashCase{"crash-inside-free", SIGABRT, "(anonymous namespace)::freeIntoDamagedHeap()", ""},
        CrashCase{"crash-inside-free", SIGABRT, "(anonymous namespace)::freeIntoDamagedHeap()", "",
                  true},
        // The damage lies on the path of every later allocation.
        CrashCase{"damaged-heap-on-thread", SIGABRT,
                  "(anonymous namespace)::damageHeapThenAllocate()", ""},
        CrashCase{"crash-inside-log", SIGSEGV, "(anonymous namespace)::writeThroughNullPointer()",
                  ""},
        CrashCase{"crash-while-log-locked", SIGSEGV,
                  "(anonymous namespace)::writeThroughNullPointer()", ""},
        CrashCase{"crash-while-in-localtime", SIGSEGV,
                  "(anonymous namespace)::writeThroughNullPointer()", ""},
        // Standard error's lock, which the standard library's message takes.
        CrashCase{"uncaught-exception-while-stdio-locked", SIGABRT,
                  "(anonymous namespace)::throwUncaughtException()", ""}));

// A fault that would not come again once the hand-over has begun (the page
// is made readable meanwhile): the crashed thread never runs on, and the
// process ends with the signal as soon as the dump is written, not after
// an exit's wait for the hand-over's limit (about 100 s here).
TEST(CrashHandOverTransientFault, EndsWithTheSignalRightAfterTheDump) {
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  const Finished run = runBounded(
      {binFolder() + "/crashing_program", "transient-fault", "--log", dir.file("app.log")},
      dir.path());
  const auto ended = fs::file_time_type::clock::now();
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, SIGSEGV);
  const std::vector<fs::path> dumps = dumpsIn(dir.path());
  ASSERT_EQ(dumps.size(), 1u) << test_support::readTextFile(dir.file("app.log"));
  EXPECT_LT(ended - fs::last_write_time(dumps[0]), std::chrono::seconds(1));
  expectCrashShown(lldbBacktrace(dumps[0]), SIGSEGV, "(anonymous namespace)::readPage(");
}

// A child of fork that installs the handler again hands its own crash over:
// the dump is the child's, named after it, and its parent runs on. Also a
// child forked while its parent hands a crash over: its parent's claim is
// not its own, and each gives its own dump. There the stand-in writer
// starts the real one only once the parent has forked: the writer stops
// every thread of the parent, which a busy machine may otherwise not have
// run since the start event came.
struct ForkedChildCase {
  const char* mode;
  size_t dumps;  // the child's and, where the parent crashes, the parent's
  bool lateWriter;
};

void PrintTo(const ForkedChildCase& c, std::ostream* os) { *os << c.mode; }

class CrashHandOverForkedChild : public testing::TestWithParam<ForkedChildCase> {};

TEST_P(CrashHandOverForkedChild, DumpsTheChildNotItsParent) {
  const ForkedChildCase& c = GetParam();
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  std::vector<std::string> argv{binFolder() + "/crashing_program", c.mode, "--log",
                                dir.file("app.log")};
  if (c.lateWriter) argv.insert(argv.end(), {"--writer", binFolder() + "/late_writer"});
  const Finished run = runBounded(argv, dir.path());
  ASSERT_NE(run.pid, 0);
  EXPECT_TRUE(run.exit.exited && run.exit.exitCode == 0)
      << "the child ends with SIGSEGV; exit code " << run.exit.exitCode << ", signal "
      << run.exit.signal;
  const pid_t child = std::stoi(test_support::readFile(dir.file("child")));
  EXPECT_TRUE(sharedMemoryNamesOf(child).empty());
  const std::vector<fs::path> dumps = dumpsIn(dir.path());
  ASSERT_EQ(dumps.size(), c.dumps) << test_support::readTextFile(dir.file("app.log"));
  const auto childs = std::find_if(dumps.begin(), dumps.end(), [&](const fs::path& dump) {
    return dump.filename().string().rfind("crashing_program_" + std::to_string(child) + "_", 0) ==
           0;
  });
  ASSERT_NE(childs, dumps.end()) << "no dump named after the child " << child;
  const MinidumpFile dump(test_support::readFile(childs->string()));
  ASSERT_TRUE(dump.valid());
  EXPECT_EQ(crashingThreadOf(dump), static_cast<uint32_t>(child));
  expectCrashShown(lldbBacktrace(*childs), SIGSEGV, kNullFunction);
}

INSTANTIATE_TEST_SUITE_P(Table, CrashHandOverForkedChild,
                         testing::Values(ForkedChildCase{"fork-then-crash", 1, false},
                                         ForkedChildCase{"fork-during-hand-over", 2, true}));

// Two threads crash: at the same moment, 20 ms after the first one's
// hand-over has begun (about the time a hand-over takes here), or in the
// middle of it, as soon as it has created its start event. The second
// thread waits for those events, not for a time alone: on a busy machine
// the first thread may not run for longer than 20 ms.
struct Kind {
  const char* name;  // as crashing_program takes it
  int signal;
  const char* function;
};

const Kind kNull{"null", SIGSEGV, "(anonymous namespace)::writeThroughNullPointer()"};
const Kind kAbort{"abort", SIGABRT, "(anonymous namespace)::abortNow()"};
const Kind kException{"exception", SIGABRT, "(anonymous namespace)::throwUncaughtException()"};

struct TwoCrashesCase {
  Kind first;
  Kind second;
  const char* apart;  // milliseconds, or "handover"
};

void PrintTo(const TwoCrashesCase& c, std::ostream* os) {
  *os << c.first.name << " then " << c.second.name << " apart " << c.apart;
}

class TwoThreadsCrash : public LoggedRun<TwoCrashesCase> {};

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST_P(TwoThreadsCrash, OneDumpOfTheFirstCrashAndItsSignal) {
  const TwoCrashesCase& c = GetParam();
  const std::string mode =
      std::string("two-threads:") + c.first.name + ":" + c.second.name + ":" + c.apart;
  const Finished run = runBounded(
      {binFolder() + "/crashing_program", mode, "--log", dir_.file("app.log")}, dir_.path());
  ASSERT_NE(run.pid, 0);
  const std::vector<fs::path> dumps = dumpsIn(dir_.path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string backtrace = lldbBacktrace(dumps[0]);
  const bool firstHandedOver = backtrace.find("crashOnFirstThread()") != std::string::npos;
  const bool secondHandedOver = backtrace.find("crashOnSecondThread()") != std::string::npos;
  ASSERT_NE(firstHandedOver, secondHandedOver) << backtrace.substr(0, 4000);
  // At the same moment either thread may come first.
  if (std::string(c.apart) != "0") {
    EXPECT_TRUE(firstHandedOver) << backtrace.substr(0, 4000);
  }
  const Kind& handedOver = firstHandedOver ? c.first : c.second;
  expectEndedBy(run, handedOver.signal);
  expectCrashShown(backtrace, handedOver.signal, handedOver.function);

  const MinidumpFile dump(test_support::readFile(dumps[0].string()));
  ASSERT_TRUE(dump.valid());
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  EXPECT_EQ(countOf(log, "@ CustomUnhandledExceptionFilter @ Prepare dump creation"), 1u) << log;
  EXPECT_EQ(countOf(log, std::to_string(crashingThreadOf(dump)) +
                             " @ CustomUnhandledExceptionFilter @ Dump file is written by means "
                             "of external process"),
            1u)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoThreadsCrash,
    testing::Values(TwoCrashesCase{kNull, kAbort, "0"}, TwoCrashesCase{kNull, kAbort, "20"},
                    TwoCrashesCase{kNull, kAbort, "handover"}, TwoCrashesCase{kAbort, kNull, "0"},
                    TwoCrashesCase{kAbort, kNull, "20"}, TwoCrashesCase{kAbort, kNull, "handover"},
                    TwoCrashesCase{kException, kNull, "0"}, TwoCrashesCase{kException, kNull, "20"},
                    TwoCrashesCase{kException, kNull, "handover"}));

// A writer that stops the crashed process and stalls, or is stopped itself
// (SIGSTOP) once it has: its guardian kills it at the hand-over's limit
// (here 1 s for the writer's wait plus 1 s for the writing), its tracees
// run on, its partial file is removed and the process ends with its
// crash's signal, without a dump, its objects in /dev/shm removed. Also
// when another thread calls exit during the hand-over: the exit waits (the
// writer stops that thread too). A writer ended by a signal before the
// limit (SIGKILL as by the OOM killer, SIGTERM) leaves no file either, and
// the log names the signal; so does a writer whose guardian is killed,
// which ends with it (SIGKILL through the guardian link), stopped or not.
// There the limit is 61 s, beyond their reach.
struct BoundCase {
  const char* mode;
  bool writerStopped;
  int writerSignal;  // 0: the writer stalls
  const char* logLine;
  // The writer's guardian is killed: by the writer, which then stalls, or,
  // when the writer is stopped, by a child of the writer.
  bool guardianKilled = false;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.mode << (c.writerStopped ? ", writer stopped" : "");
  if (c.writerSignal != 0) *os << ", writer ended by SIG" << sigabbrev_np(c.writerSignal);
  if (c.guardianKilled) *os << ", guardian killed";
}

class CrashHandOverBound : public testing::TestWithParam<BoundCase> {};

TEST_P(CrashHandOverBound, AWriterThatDoesNotEndWithSuccessLeavesNoFile) {
  const BoundCase& c = GetParam();
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  if (c.writerStopped) std::ofstream(dir.file("stop-self")) << "";
  if (c.writerSignal != 0) std::ofstream(dir.file("end-self")) << c.writerSignal;
  if (c.guardianKilled) std::ofstream(dir.file("kill-guardian")) << "";
  const bool beforeTheLimit = c.writerSignal != 0 || c.guardianKilled;
  const int64_t limitMs = beforeTheLimit ? 61000 : 2000;
  const Finished run =
      runBounded({binFolder() + "/crashing_program", c.mode, "--writer",
                  binFolder() + "/stalling_writer", "--timeout", "1", "--writing-seconds",
                  std::to_string(limitMs / 1000 - 1), "--log", dir.file("app.log"),
                  "--crash-time", dir.file("crash-time")},
                 dir.path(), std::chrono::seconds(120));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t crashed = std::stoll(test_support::readFile(dir.file("crash-time")));
  const int64_t crashToEndMs = (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec - crashed) / 1000000;
  ASSERT_NE(run.pid, 0);
  EXPECT_EQ(test_support::readFile(dir.file("stopped")), "2\n") << "both threads were stopped";
  expectEndedBy(run, SIGSEGV);
  std::printf("crash to end %lld ms\n", static_cast<long long>(crashToEndMs));
  if (!beforeTheLimit) {
    EXPECT_GE(crashToEndMs, limitMs);
  }
  // The rest of the hand-over and the end of the process, on a busy
  // machine.
  EXPECT_LT(crashToEndMs, limitMs + 10000);
  EXPECT_TRUE(dumpsIn(dir.path()).empty()) << "no dump, no partial file";
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  EXPECT_NE(log.find(std::string("|ERROR| ") + c.logLine), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "|ERROR|"), 1u) << log;
}

constexpr const char* kStoppedAtTheLimit =
    "The dump writer did not end within 2 seconds of the crash and was stopped";
constexpr const char* kEndedWithItsGuardian =
    "The dump writer was ended by signal SIGKILL (Killed) before the dump was written";

INSTANTIATE_TEST_SUITE_P(
    Table, CrashHandOverBound,
    testing::Values(
        BoundCase{"null-on-thread", false, 0, kStoppedAtTheLimit},
        BoundCase{"null-on-thread", true, 0, kStoppedAtTheLimit},
        BoundCase{"exit-during-hand-over:exit", false, 0, kStoppedAtTheLimit},
        BoundCase{"exit-during-hand-over:exit", true, 0, kStoppedAtTheLimit},
        BoundCase{"null-on-thread", false, SIGKILL,
                  "The dump writer was ended by signal SIGKILL (Killed) before the dump was "
                  "written"},
        BoundCase{"null-on-thread", false, SIGTERM,
                  "The dump writer was ended by signal SIGTERM (Terminated) before the dump was "
                  "written"},
        // The writer ends with its guardian (the guardian link), also when
        // it is stopped.
        BoundCase{"null-on-thread", false, 0, kEndedWithItsGuardian, true},
        BoundCase{"null-on-thread", true, 0, kEndedWithItsGuardian, true}));

// A run of crashing_program with a library preloaded into its writer that
// kills the program during the hand-over (kill_crashed_on_write.cpp: at
// the dump's first write, or at the moment `killAt` names), under a runner
// that reaps what the program leaves running and records how each one
// ended. The program ends with `programSignal`: SIGKILL, or its crash's
// signal where the writer kills itself instead.
struct KilledRun {
  pid_t pid = 0;
  // By name as /proc shows it: "exited CODE" or "killed SIGNAL".
  std::map<std::string, std::string> ended;
};

KilledRun runKilledDuringHandOver(const test_support::TempDir& dir,
                                  const std::vector<std::string>& programArguments,
                                  const char* killAt, int programSignal = SIGKILL) {
  const std::string hook =
      (fs::path(binFolder()).parent_path() / "lib" / "libkill_crashed_on_write.so").string();
  std::vector<std::string> argv{binFolder() + "/reaping_runner",
                                dir.file("ended"),
                                "/usr/bin/env",
                                "LD_PRELOAD=" + hook,
                                std::string("KILL_CRASHED_AT=") + killAt,
                                binFolder() + "/crashing_program"};
  argv.insert(argv.end(), programArguments.begin(), programArguments.end());
  argv.insert(argv.end(), {"--log", dir.file("app.log")});
  KilledRun killed;
  const Finished run = runBounded(argv, dir.path());
  EXPECT_TRUE(run.exit.exited && run.exit.exitCode == 0) << "the set-up failed";
  // "PID NAME exited|killed VALUE" for the program, its writer and the
  // writer's guardian.
  std::istringstream lines(test_support::readFile(dir.file("ended")));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t pid = 0;
    std::string name;
    std::string how;
    std::string value;
    fields >> pid >> name >> how >> value;
    killed.ended[name] = how + " " + value;
    if (name == "crashing_progra") killed.pid = pid;
  }
  EXPECT_EQ(killed.ended["crashing_progra"], "killed " + std::to_string(programSignal));
  EXPECT_TRUE(sharedMemoryNamesOf(killed.pid).empty());
  EXPECT_TRUE(writersOf(killed.pid).empty()) << "no writer left running";
  return killed;
}

// The crashed process is killed in the middle of its hand-over (a
// supervisor's stop time-out, the OOM killer): the writer, which holds it
// stopped, finds it gone before the dump is whole, removes its file, says
// so in its log and ends with exit code 4; the hand-over's names in
// /dev/shm went as it took the hand-over. So with one thread or more: the
// end of a single-threaded process, which its guardian sees at once, does
// not end the writer. Also where the file system has no unnamed files
// (the kernel refuses them here), and the partial file has a name.
struct KilledCase {
  const char* mode;
  bool full;
  bool namedFile;  // no unnamed files: the partial dump file has a name
};

void PrintTo(const KilledCase& c, std::ostream* os) {
  *os << c.mode << (c.full ? ", full dump" : "") << (c.namedFile ? ", named partial file" : "");
}

class CrashedProcessKilledDuringTheHandOver : public testing::TestWithParam<KilledCase> {};

TEST_P(CrashedProcessKilledDuringTheHandOver, TheWriterLeavesNoFileAndNoNames) {
  const KilledCase& c = GetParam();
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  std::vector<std::string> arguments{c.mode};
  if (c.full) arguments.push_back("--full");
  if (c.namedFile) arguments.insert(arguments.end(), {"--refuse-calls", "unnamed-files"});
  const KilledRun run = runKilledDuringHandOver(dir, arguments, "first-write");
  ASSERT_NE(run.pid, 0) << test_support::readFile(dir.file("ended"));
  EXPECT_EQ(run.ended.at("vrdump"), "exited 4") << "the dump was not written";
  // Whatever a name of the partial file might hold ("<dump>.XXXXXX").
  EXPECT_TRUE(dumpsIn(dir.path()).empty()) << "no dump, no partial file";
  const std::string writerLog = test_support::readTextFile(dir.file("app-vrdump.log"));
  EXPECT_NE(
      writerLog.find("|ERROR| Write dump file \"crashing_program_" + std::to_string(run.pid) + "_"),
      std::string::npos)
      << writerLog;
  EXPECT_NE(writerLog.find("|ERROR| Process " + std::to_string(run.pid) +
                           " ended before its dump was complete: the partial dump file is "
                           "removed"),
            std::string::npos)
      << writerLog;
  EXPECT_EQ(countOf(writerLog, "|ERROR|"), 2u) << writerLog;
  EXPECT_EQ(writerLog.find("is written"), std::string::npos) << writerLog;
}

INSTANTIATE_TEST_SUITE_P(Table, CrashedProcessKilledDuringTheHandOver,
                         testing::Values(KilledCase{"null", false, false},
                                         KilledCase{"null-on-thread", false, false},
                                         KilledCase{"null-on-thread", true, false},
                                         KilledCase{"null", false, true}));

// Killed right after its dump has taken its name, before the crash handler
// gets to remove the hand-over's names: the dump stays, and so do no names.
TEST(CrashedProcessKilledOnceDumped, LeavesTheDumpAndNoNames) {
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  const KilledRun run = runKilledDuringHandOver(dir, {"null"}, "dump-named");
  ASSERT_NE(run.pid, 0) << test_support::readFile(dir.file("ended"));
  EXPECT_EQ(run.ended.at("vrdump"), "exited 0");
  const std::vector<fs::path> dumps = dumpsIn(dir.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(MinidumpFile(test_support::readFile(dumps[0].string())).valid());
}

// Killed just before its writer attaches to it: the writer's log says that
// the process ended, beside the failed attach, and the writer ends with
// exit code 4, leaving nothing.
TEST(CrashedProcessKilledBeforeTheWriterAttaches, TheWriterSaysItEnded) {
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  const KilledRun run = runKilledDuringHandOver(dir, {"null"}, "before-attach");
  ASSERT_NE(run.pid, 0) << test_support::readFile(dir.file("ended"));
  EXPECT_EQ(run.ended.at("vrdump"), "exited 4");
  EXPECT_TRUE(dumpsIn(dir.path()).empty()) << "no dump, no partial file";
  const std::string pid = std::to_string(run.pid);
  const std::string writerLog = test_support::readTextFile(dir.file("app-vrdump.log"));
  EXPECT_NE(writerLog.find("|ERROR| Invalid operation with process " + pid + " ("),
            std::string::npos)
      << writerLog;
  EXPECT_NE(writerLog.find("|ERROR| Process " + pid +
                           " ended before its dump was begun: no dump file is made"),
            std::string::npos)
      << writerLog;
  EXPECT_EQ(countOf(writerLog, "|ERROR|"), 2u) << writerLog;
}

// The writer killed right after the dump has taken its name: the dump is
// whole and stays, and the program's log says so, naming it.
TEST(WriterKilledOnceTheDumpIsNamed, TheProgramsLogNamesTheDump) {
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  const KilledRun run = runKilledDuringHandOver(dir, {"null"}, "writer-once-named", SIGSEGV);
  ASSERT_NE(run.pid, 0) << test_support::readFile(dir.file("ended"));
  // The writer, the process's child, was reaped by it.
  EXPECT_EQ(run.ended.count("vrdump"), 0u);
  const std::vector<fs::path> dumps = dumpsIn(dir.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(MinidumpFile(test_support::readFile(dumps[0].string())).valid());
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  EXPECT_NE(log.find("|WARNI| The dump writer was ended by signal SIGKILL (Killed) after the "
                     "dump was written: " +
                     dumps[0].filename().string()),  // in the program's folder here
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "|ERROR|"), 0u) << log;
}

// Another thread calls exit or quick_exit while a crash is handed over:
// the exit waits, so the crash ends the process with its signal and leaves
// its dump, which shows the exiting thread inside the exit. The stand-in
// writer starts the real one only once that thread waits.
class ExitDuringHandOver : public LoggedRun<const char*> {};

TEST_P(ExitDuringHandOver, EndsWithTheCrashsSignalAndItsDump) {
  const Finished run = runBounded(
      {binFolder() + "/crashing_program", std::string("exit-during-hand-over:") + GetParam(),
       "--writer", binFolder() + "/late_writer", "--log", dir_.file("app.log")},
      dir_.path());
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, SIGSEGV);
  const std::vector<fs::path> dumps = dumpsIn(dir_.path());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string backtrace = lldbBacktrace(dumps[0], true);
  EXPECT_NE(backtrace.find("stop reason = signal SIGSEGV"), std::string::npos)
      << backtrace.substr(0, 8000);
  EXPECT_NE(backtrace.find("crashing_program`(anonymous namespace)::writeThroughNullPointer()"),
            std::string::npos)
      << backtrace.substr(0, 8000);
  EXPECT_NE(backtrace.find("crashing_program`(anonymous namespace)::exitDuringHandOver("),
            std::string::npos)
      << backtrace.substr(0, 8000);
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  EXPECT_NE(log.find("@ CustomUnhandledExceptionFilter @ Dump file is written by means of "
                     "external process"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitDuringHandOver, testing::Values("exit", "quick_exit"));

// A crash on another thread while an exit's clean-up runs (an exit handler
// or a static destructor that runs after the crash handler's exit hook):
// the crashing thread stays a second between its handler's entry and its
// claim, as a busy machine may keep it, while the clean-up ends. The exit
// is held all the same, so the process ends with the crash's signal and
// its dump, which shows the exiting thread inside its clean-up.
class CrashDuringExitCleanUp : public LoggedRun<const char*> {};

TEST_P(CrashDuringExitCleanUp, NeverEndsAsASuccess) {
  const Finished run = runBounded(
      {binFolder() + "/crashing_program", std::string("crash-during-clean-up:") + GetParam(),
       "--pause-before-claim", "1000", "--log", dir_.file("app.log")},
      dir_.path());
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, SIGSEGV);
  const std::vector<fs::path> dumps = dumpsIn(dir_.path());
  ASSERT_EQ(dumps.size(), 1u) << test_support::readTextFile(dir_.file("app.log"));
  const std::string backtrace = lldbBacktrace(dumps[0], true);
  expectCrashShown(backtrace, SIGSEGV, kNullFunction);
  EXPECT_NE(backtrace.find("crashing_program`(anonymous namespace)::cleanUpUntilCrashHandled()"),
            std::string::npos)
      << backtrace.substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(Table, CrashDuringExitCleanUp,
                         testing::Values("exit", "quick_exit", "static-destructor"));

// A crash at the very end of the process: on the exiting thread in the last
// static destructor (after the crash handler's own globals are gone), or on
// another thread once the exit has passed the crash handler's exit hook
// (during the last static destructor, or an exit handler registered before
// the handler was installed). Each ends with the crash's signal, a dump of
// the crash and nothing left in /dev/shm. In the second kind the exiting
// thread is held where the crash met it, mostly inside the clock's code in
// the vdso: its stack unwinds through the vdso (a module of the dump, with
// its build id) down to the exit's caller.
struct ExitTimeCase {
  const char* mode;
  Kind kind;
  const char* heldThreadsLastFrame;  // null: no thread is held
};

void PrintTo(const ExitTimeCase& c, std::ostream* os) { *os << c.mode; }

// This process's vdso, the same as the crashed program's, written as
// `folder`/linux-gate.so, where lldb finds it by the module's name.
void writeVdsoImage(const fs::path& folder) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("[vdso]") == std::string::npos) continue;
    const uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    std::string image(end - start, '\0');
    std::ifstream memory("/proc/self/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(start));
    memory.read(image.data(), static_cast<std::streamsize>(image.size()));
    std::ofstream(folder / "linux-gate.so", std::ios::binary) << image;
  }
}

// lldb's number of the thread `id` of `dump`: its place in the thread
// list, from 1; 0 when it is not there.
int lldbThreadNumber(const MinidumpFile& dump, uint32_t id) {
  constexpr uint32_t kThreadEntrySize = 48;  // the id first
  const std::optional<minidump_testing::Stream> list = dump.stream(kThreadListStream);
  if (!list) return 0;
  const uint32_t count = dump.u32(list->rva);
  for (uint32_t i = 0; i < count; ++i) {
    if (dump.u32(list->rva + 4 + kThreadEntrySize * i) == id) return static_cast<int>(i + 1);
  }
  return 0;
}

// Where lldb 14 stops: a thread met in a vdso function while that
// function's frame is not set up (its first instructions, or its last ones
// once the frame is taken down, where the vdso's own unwind table counts
// the frame from rsp) ends its backtrace in the vdso, although the dump
// holds its whole stack. True when the backtrace of lldb's thread
// `number` in `output` ends at such a place of `image`: where the hold's
// handler interrupted the held thread, or, when the writer stopped it
// before the hold's signal was delivered, where it stood.
bool heldWhereLldbStops(const std::string& output, int number, const fs::path& image) {
  const std::regex header("(^|\n)[ *] thread #" + std::to_string(number) + "\\b");
  std::smatch found;
  if (number == 0 || !std::regex_search(output, found, header)) return false;
  const size_t held = static_cast<size_t>(found.position(0) + found.length(0));
  const std::string thread = output.substr(held, output.find("thread #", held) - held);
  const size_t last = thread.rfind("frame #");
  if (last == std::string::npos) return false;
  const std::string lastLine = thread.substr(last, thread.find('\n', last) - last);
  // lldb leaves out the offset of a function's first instruction.
  static const std::regex vdsoFrame(R"(linux-gate\.so`(\w+)(?: \+ (\d+))?$)");
  std::smatch frame;
  if (!std::regex_search(lastLine, frame, vdsoFrame)) return false;
  const uint64_t offset = frame[2].matched ? std::stoull(frame[2].str()) : 0;
  // The function's place in the image, then the unwind row at the pc.
  uint64_t pc = 0;
  std::istringstream symbols(
      test_support::runCommand("nm -D --defined-only '" + image.string() + "'"));
  for (std::string address, type, name; symbols >> address >> type >> name;) {
    if (name.substr(0, name.find('@')) == frame[1].str()) {
      pc = std::stoull(address, nullptr, 16) + offset;
    }
  }
  if (pc == 0) return false;
  static const std::regex fde(R"(FDE .*pc=([0-9a-f]+)\.\.([0-9a-f]+))");
  static const std::regex row(R"(^([0-9a-f]{16}) +(\S+))");
  std::istringstream table(
      test_support::runCommand("readelf --debug-dump=frames-interp '" + image.string() + "'"));
  bool inFunction = false;
  std::string cfa;
  for (std::string line; std::getline(table, line);) {
    std::smatch m;
    if (std::regex_search(line, m, fde)) {
      inFunction = std::stoull(m[1].str(), nullptr, 16) <= pc &&
                   pc < std::stoull(m[2].str(), nullptr, 16);
    } else if (inFunction && std::regex_search(line, m, row) &&
               std::stoull(m[1].str(), nullptr, 16) <= pc) {
      cfa = m[2].str();
    }
  }
  return cfa.rfind("rsp", 0) == 0;
}

class CrashAtTheEnd : public LoggedRun<ExitTimeCase> {};

TEST_P(CrashAtTheEnd, EndsWithTheCrashsSignalAndItsDump) {
  const ExitTimeCase& c = GetParam();
  const Finished run = runBounded(
      {binFolder() + "/crashing_program", c.mode, "--log", dir_.file("app.log")}, dir_.path());
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, c.kind.signal);
  const std::vector<fs::path> dumps = dumpsIn(dir_.path());
  ASSERT_EQ(dumps.size(), 1u) << test_support::readTextFile(dir_.file("app.log"));
  expectCrashShown(lldbBacktrace(dumps[0]), c.kind.signal, c.kind.function);
  if (c.heldThreadsLastFrame == nullptr) return;
  const fs::path vdso = dir_.path() / "vdso";
  fs::create_directory(vdso);
  writeVdsoImage(vdso);
  const std::string output =
      lldbOutput("-o 'settings set target.exec-search-paths " + vdso.string() +
                 "' -o 'target create --core " + dumps[0].string() +
                 "' -o 'bt all' -o 'image list linux-gate.so'");
  // The held thread's frames, from the exit handler or destructor that
  // waited to the exit's caller.
  const size_t waited = output.find("crashing_program`(anonymous namespace)::waitForCrashAtTheEnd()");
  // The held thread is the exiting one, the program's main thread.
  const int held =
      lldbThreadNumber(MinidumpFile(test_support::readFile(dumps[0].string())), run.pid);
  if (waited == std::string::npos && heldWhereLldbStops(output, held, vdso / "linux-gate.so")) {
    std::cout << "the held thread stood where lldb does not unwind the vdso; its frames "
                 "below the vdso are not checked\n";
  } else {
    EXPECT_NE(waited, std::string::npos) << output.substr(0, 8000);
    EXPECT_NE(output.find(c.heldThreadsLastFrame, waited), std::string::npos)
        << output.substr(0, 8000);
  }
  // lldb took the image for the vdso's module: its build id matched.
  EXPECT_NE(output.find((vdso / "linux-gate.so").string()), std::string::npos)
      << output.substr(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashAtTheEnd,
    testing::Values(
        ExitTimeCase{"crash-in-static-destructor:null", kNull, nullptr},
        ExitTimeCase{"crash-in-static-destructor:exception", kException, nullptr},
        ExitTimeCase{"crash-after-exit:static-destructor:null", kNull,
                     "libc.so.6`__libc_start_call_main"},
        ExitTimeCase{"crash-after-exit:static-destructor:abort", kAbort,
                     "libc.so.6`__libc_start_call_main"},
        ExitTimeCase{"crash-after-exit:exit:null", kNull, "crashing_program`main"},
        ExitTimeCase{"crash-after-exit:quick_exit:null", kNull, "crashing_program`main"},
        ExitTimeCase{"crash-after-exit:quick_exit:exception", kException,
                     "crashing_program`main"}));

// Copies of crashing_program and the writer in `folder`/bin, which anyone
// may read and run: a program run as another user, or in a user namespace
// that does not map the build's owner (root in another user's private
// checkout), may not reach the build folder. The crash handler finds the
// writer beside the program.
std::string copyPrograms(const fs::path& folder) {
  constexpr fs::perms kAnyoneRuns = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;
  const fs::path programs = folder / "bin";
  fs::create_directory(programs);
  fs::permissions(programs, kAnyoneRuns);
  for (const char* program : {"crashing_program", "vrdump"}) {
    fs::copy_file(fs::path(binFolder()) / program, programs / program);
    fs::permissions(programs / program, kAnyoneRuns);
  }
  return programs.string();
}

// What the hand-over needs runs short: the process has used up its
// descriptors, /dev/shm is read-only or full, the dump folder cannot be
// made, written or filled. The program runs in a mount namespace of its own
// (unshare; from copies in the run's folder, which its user namespace can
// reach), where the set-up mounts a small tmpfs over /dev/shm or the dump
// folder; the shell there records how the program ended and what /dev/shm
// and the dump folder hold afterwards. Every case ends with the crash's own
// signal and leaves nothing in /dev/shm; a failing step says why in one
// ERROR line.
struct ScarceCase {
  const char* name;
  const char* setup;    // shell commands in the run's folder, in the namespace
  const char* dumps;        // the dump folder, relative to the run's folder
  const char* descriptors;  // crashing_program's option that uses them up; empty for none
  const char* logLine;      // "<dumps>" stands for the dump folder's path
  bool namedFile = false;   // no unnamed files: a partial dump file has a name
};

void PrintTo(const ScarceCase& c, std::ostream* os) { *os << c.name; }

class HandOverShortOfResources : public LoggedRun<ScarceCase> {};

TEST_P(HandOverShortOfResources, EndsWithTheCrashsSignalAndSaysWhatFailed) {
  const ScarceCase& c = GetParam();
  const std::string dumps = dir_.file(c.dumps);
  const std::string script = std::string(c.setup) +
                             " && { \"$@\" & pid=$!; wait $pid; echo $? > status; echo $pid > pid;"
                             " ls -A /dev/shm > shm-listing; ls -A '" +
                             dumps + "' > dump-listing 2>/dev/null; true; }";
  std::vector<std::string> argv{"/usr/bin/unshare",
                                "-Urm",
                                "sh",
                                "-c",
                                script,
                                "sh",
                                copyPrograms(dir_.path()) + "/crashing_program",
                                "null-on-thread",
                                "--dump-folder",
                                dumps,
                                "--log",
                                dir_.file("app.log")};
  const bool useDescriptors = *c.descriptors != '\0';
  if (useDescriptors) argv.push_back(c.descriptors);
  if (c.namedFile) argv.insert(argv.end(), {"--refuse-calls", "unnamed-files"});
  const Finished run = runBounded(argv, dir_.path());
  ASSERT_TRUE(run.exit.exited && run.exit.exitCode == 0) << "the set-up failed";
  EXPECT_EQ(test_support::readFile(dir_.file("status")), std::to_string(128 + SIGSEGV) + "\n");
  const pid_t pid = std::stoi(test_support::readFile(dir_.file("pid")));
  const std::string shm = test_support::readFile(dir_.file("shm-listing"));
  EXPECT_EQ(shm.find("crashing_program_" + std::to_string(pid)), std::string::npos) << shm;
  EXPECT_TRUE(writersOf(pid).empty()) << "no writer left running";

  const std::string listing = test_support::readFile(dir_.file("dump-listing"));
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  std::string line = c.logLine;
  if (const size_t at = line.find("<dumps>"); at != std::string::npos) line.replace(at, 7, dumps);
  EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
  if (useDescriptors) {
    ASSERT_EQ(dumpsIn(dumps).size(), 1u) << listing;
    const MinidumpFile dump(test_support::readFile(dumpsIn(dumps)[0].string()));
    EXPECT_TRUE(dump.valid());
    EXPECT_EQ(log.find("|ERROR|"), std::string::npos) << log;
  } else {
    EXPECT_EQ(listing.find(".dmp"), std::string::npos) << "no dump, no partial file: " << listing;
    EXPECT_EQ(countOf(log, "|ERROR|"), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandOverShortOfResources,
    testing::Values(
        ScarceCase{"no descriptor left", "true", "dumps", "--use-every-descriptor",
                   "Dump file is written by means of external process"},
        // Another thread takes every descriptor that is freed.
        ScarceCase{"no descriptor left, another thread opening", "true", "dumps",
                   "--take-freed-descriptors",
                   "Dump file is written by means of external process"},
        ScarceCase{"/dev/shm read-only", "mount -t tmpfs -o ro tmpfs /dev/shm", "dumps", "",
                   "|ERROR| Event was not created (Read-only file system)"},
        ScarceCase{"/dev/shm full",
                   "mount -t tmpfs -o size=8k tmpfs /dev/shm"
                   " && fallocate -l 8k /dev/shm/filler",
                   "dumps", "", "|ERROR| Event was not created (No space left on device)"},
        // The event takes the last page; the block finds none.
        ScarceCase{"/dev/shm with one free page",
                   "mount -t tmpfs -o size=12k tmpfs /dev/shm"
                   " && fallocate -l 8k /dev/shm/filler",
                   "dumps", "",
                   "|ERROR| file mapping was not created (No space left on device)"},
        ScarceCase{"dump folder cannot be made", "touch file", "file/dumps", "",
                   "|ERROR| dir creation failed because Not a directory: <dumps>"},
        ScarceCase{"dump folder read-only", "mkdir dumps && mount -t tmpfs -o ro tmpfs dumps",
                   "dumps", "",
                   "|ERROR| The dump folder cannot take the dump because Read-only file system: "
                   "<dumps>"},
        ScarceCase{"dump folder full",
                   "mkdir dumps && mount -t tmpfs -o size=4k tmpfs dumps"
                   " && fallocate -l 4k dumps/filler",
                   "dumps", "",
                   "|ERROR| The dump folder cannot take the dump because No space left on "
                   "device: <dumps>"},
        ScarceCase{"dump folder too small for the dump",
                   "mkdir dumps && mount -t tmpfs -o size=16k tmpfs dumps", "dumps", "",
                   "|ERROR| Write dump file  (0x00000004): the dump was not written; the dump "
                   "writer's log says why"},
        // The partial file has a name there, which the writer removes.
        ScarceCase{"dump folder too small for the dump, no unnamed files",
                   "mkdir dumps && mount -t tmpfs -o size=16k tmpfs dumps", "dumps", "",
                   "|ERROR| Write dump file  (0x00000004): the dump was not written; the dump "
                   "writer's log says why",
                   true}));

// No process is left for the writer's guardian (RLIMIT_NPROC, which binds
// a user other than root; the program runs in a user namespace of its own,
// so that only its own processes count): the writer runs without a
// guardian and writes the dump, and one ERROR line names the guardian. Four
// tasks fit: the shell, the program's two threads and the writer. A user
// other than root runs it as itself; root runs it as nobody. Either runs
// copies of the programs in the test's own folder, which nobody can reach
// wherever the build is (a private checkout, /root).
TEST(CrashHandOverWithoutGuardian, WritesTheDumpAndSaysSo) {
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string programs = copyPrograms(dir.path());
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    int status = -1;
    const std::string reached = test_support::runCommand(
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" + programs +
            "/crashing_program' -a -w '" + dir.path().string() + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "nobody (65534) cannot run the copies in " << programs
                         << " or write there; the temporary folder must be one it can reach "
                            "(TMPDIR) "
                         << reached;
  }
  argv.insert(argv.end(),
              {"/usr/bin/unshare", "-Ur", "sh", "-c",
               "\"$@\" & pid=$!; wait $pid; echo $? > status; echo $pid > pid", "sh",
               programs + "/crashing_program", "null-on-thread", "--process-limit", "4", "--log",
               dir.file("app.log")});
  const Finished run = runBounded(argv, dir.path());
  ASSERT_TRUE(run.exit.exited && run.exit.exitCode == 0) << "the set-up failed";
  EXPECT_EQ(test_support::readFile(dir.file("status")), std::to_string(128 + SIGSEGV) + "\n");
  const pid_t pid = std::stoi(test_support::readFile(dir.file("pid")));
  EXPECT_TRUE(writersOf(pid).empty()) << "no writer left running";
  EXPECT_TRUE(sharedMemoryNamesOf(pid).empty());
  const std::vector<fs::path> dumps = dumpsIn(dir.path());
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  ASSERT_EQ(dumps.size(), 1u) << log;
  EXPECT_TRUE(MinidumpFile(test_support::readFile(dumps[0].string())).valid());
  EXPECT_NE(log.find("|ERROR| Can't start the dump writer's guardian; the writer runs without "
                     "it (Resource temporarily unavailable)"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "|ERROR|"), 1u) << log;
  EXPECT_NE(log.find("Dump file is written by means of external process"), std::string::npos)
      << log;
}

// The writer's own logs under ./logs/vrdump of the run's folder.
std::vector<std::string> writerLogsIn(const fs::path& folder) {
  std::vector<std::string> logs;
  const fs::path root = folder / "logs" / "vrdump";
  if (!fs::exists(root)) return logs;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) logs.push_back(test_support::readTextFile(entry.path().string()));
  }
  return logs;
}

TEST(CrashHandOverMemory, OnlyAFullDumpHoldsTheHeap) {
  for (const bool full : {false, true}) {
    test_support::TempDir dir;
    test_support::ProductLogging logging(dir.path());
    std::vector<std::string> argv{binFolder() + "/crashing_program", "null-on-thread"};
    if (full) argv.push_back("--full");
    const Finished run = runBounded(argv, dir.path());
    ASSERT_EQ(run.exit.signal, SIGSEGV);
    const std::vector<fs::path> dumps = dumpsIn(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    const MinidumpFile dump(test_support::readFile(dumps[0].string()));
    EXPECT_EQ(dump.flags(), full ? 2u : 0u);
    EXPECT_EQ(dump.data().find(kHeapMarker) != std::string::npos, full) << "full: " << full;
    // Only touched pages, the crashing thread's stack among them.
    if (full) expectCrashShown(lldbBacktrace(dumps[0]), SIGSEGV, kNull.function);
    EXPECT_TRUE(dump.streamBytes(kCommentStream).empty()) << "no info, no comment";
    // Without a log of the crashed program the writer keeps its own.
    const std::vector<std::string> logs = writerLogsIn(dir.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("Dump file \"" + dumps[0].filename().string() + "\" is written"),
              std::string::npos)
        << logs[0];
  }
}

TEST(CrashHandOverNames, BlankInAppNameStopsWriterNoRestart) {
  test_support::TempDir dir;
  test_support::ProductLogging logging(dir.path());
  const Finished run = runBounded({binFolder() + "/crashing_program", "null-on-thread", "--app",
                                   "My App", "--log", dir.file("app.log")},
                                  dir.path());
  EXPECT_EQ(run.exit.signal, SIGSEGV);
  EXPECT_TRUE(dumpsIn(dir.path()).empty());
  const std::vector<std::string> logs = writerLogsIn(dir.path());
  ASSERT_EQ(logs.size(), 1u) << "one start";
  EXPECT_NE(logs[0].find("Invalid parameter: \"App_" + std::to_string(run.pid) + "\""),
            std::string::npos)
      << logs[0];
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  EXPECT_NE(log.find("|ERROR| Write dump file  (0x00000002): a second connection name on its "
                     "command line"),
            std::string::npos)
      << log;
}

// Where a container's system-call filter refuses unshare (as the default
// profiles do without CAP_SYS_ADMIN), the crashing thread takes a
// descriptor table of its own through close_range: a process at its
// descriptor limit, with four threads that take every descriptor freed,
// still gets its dump (freed in the shared table, they would often be
// taken). Where close_range is refused too, the reserved
// descriptors are freed in the table the process shares, and one warning
// says so.
struct RefusedCallsCase {
  const char* refused;      // crashing_program's --refuse-calls
  const char* descriptors;  // its option that uses the descriptors up
  bool sharedTable;         // the reserved descriptors are freed in the shared table
};

void PrintTo(const RefusedCallsCase& c, std::ostream* os) {
  *os << c.refused << " refused, " << c.descriptors;
}

class HandOverWithCallsRefused : public LoggedRun<RefusedCallsCase> {};

TEST_P(HandOverWithCallsRefused, WritesTheDumpAndSaysWhereItFellBack) {
  const RefusedCallsCase& c = GetParam();
  const Finished run =
      runBounded({binFolder() + "/crashing_program", "null-on-thread", "--refuse-calls", c.refused,
                  c.descriptors, "--descriptor-takers", "4", "--log", dir_.file("app.log")},
                 dir_.path());
  ASSERT_NE(run.pid, 0);
  expectEndedBy(run, SIGSEGV);
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  const std::vector<fs::path> dumps = dumpsIn(dir_.path());
  ASSERT_EQ(dumps.size(), 1u) << log;
  EXPECT_TRUE(MinidumpFile(test_support::readFile(dumps[0].string())).valid());
  EXPECT_NE(log.find("Dump file is written by means of external process"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("|ERROR|"), std::string::npos) << log;
  EXPECT_EQ(countOf(log,
                    "No descriptor table of the crashing thread's own (Operation not "
                    "permitted): the reserved descriptors are freed in the table the "
                    "process shares, where another thread may take them"),
            c.sharedTable ? 1u : 0u)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandOverWithCallsRefused,
    testing::Values(RefusedCallsCase{"unshare", "--take-freed-descriptors", false},
                    RefusedCallsCase{"unshare,close_range", "--use-every-descriptor", true}));

// The first process of a pid namespace (a container's entry point without
// an init; here in a user and pid namespace of its own, with its own
// /proc): the kernel drops the signal that process sends itself, so a
// fault of the same kind ends it. SIGABRT has none: exit code 134. Either
// way the dump is written. unshare ends as its child did. The cases run one
// after the other: both are process 1 of the same program, and the
// hand-over's names in /dev/shm, which the namespaces share, are made of the
// program's name and its pid (docs/vrdump.md).
struct NamespaceInitCase {
  Kind kind;
  int exitCode;  // 0: ended by the crash's signal
};

TEST(CrashHandOverAsNamespaceInit, EndsWithTheSignalOrSaysWhyNot) {
  for (const NamespaceInitCase& c :
       {NamespaceInitCase{kNull, 0}, NamespaceInitCase{kAbort, 128 + SIGABRT}}) {
    SCOPED_TRACE(c.kind.name);
    test_support::TempDir dir;
    test_support::ProductLogging logging{dir.path()};
    const Finished run =
        runBounded({"/usr/bin/unshare", "-Urpf", "--mount-proc", "sh", "-c", "exec \"$@\"", "sh",
                    binFolder() + "/crashing_program", c.kind.name, "--log", dir.file("app.log")},
                   dir.path());
    ASSERT_NE(run.pid, 0);
    if (c.exitCode == 0) {
      EXPECT_FALSE(run.exit.exited) << "exit code " << run.exit.exitCode;
      EXPECT_EQ(run.exit.signal, c.kind.signal);
    } else {
      EXPECT_TRUE(run.exit.exited) << "signal " << run.exit.signal;
      EXPECT_EQ(run.exit.exitCode, c.exitCode);
    }
    const std::string log = test_support::readTextFile(dir.file("app.log"));
    const std::vector<fs::path> dumps = dumpsIn(dir.path());
    ASSERT_EQ(dumps.size(), 1u) << log;
    EXPECT_EQ(dumps[0].filename().string().rfind("crashing_program_1_", 0), 0u) << dumps[0];
    EXPECT_TRUE(MinidumpFile(test_support::readFile(dumps[0].string())).valid());
    EXPECT_NE(log.find("Dump file is written by means of external process"), std::string::npos)
        << log;
  }
}

// A library loads into another program's process: it exports its own entry
// points and nothing of the runtime library, above all no pthread_create
// that would take over the threads of its host.
TEST(ModuleExportsTest, OnlyTheModulesOwnEntryPoints) {
  const fs::path module = fs::path(binFolder()).parent_path() / "lib" / "libcrash_probe_module.so";
  ASSERT_TRUE(fs::exists(module)) << module;
  const std::string command = "nm -DC --defined-only '" + module.string() + "'";
  int status = -1;
  const std::string symbols = test_support::runCommand(command, &status);
  ASSERT_EQ(status, 0) << command << "\n" << symbols;
  EXPECT_NE(symbols.find(" T velmo_probe_entry"), std::string::npos) << symbols;
  for (const char* hidden : {"pthread_create", "installCrashHandler", "platform::", "vr_util::"}) {
    EXPECT_EQ(symbols.find(hidden), std::string::npos) << hidden << " in:\n" << symbols;
  }
}

}  // namespace
