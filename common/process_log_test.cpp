/*
 * Checks the module's process-wide log and its free calls. It covers doing nothing without a log,
 * sharing without deleting, levels and HRESULT forms, streamed and scope-trace lines, and a thread
 * logging through the exit. setProcessLogger takes ownership, and replacing a log deletes it,
 * which closes the file with its notice before the tests read it.
 */
#include "common/process_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/scope_trace.h"
#include "tests/support/test_support.h"

using test_support::readTextFile;

namespace {

class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::useTimeZone("UTC"); }
  // Deletes any installed log so none leaks into the next test.
  void TearDown() override { setProcessLogger(nullptr); }

  std::string install(const std::string& name, int level) {
    const std::string path = dir_.file(name);
    setProcessLogger(new vr_util::Log(std::wstring(path.begin(), path.end()), level));
    return path;
  }

  test_support::TempDir dir_;
  test_support::ManualClock clock_{test_support::utc(2026, 3, 2, 10, 0, 0)};
};

TEST_F(ProcessLogTest, CallsWithoutLogDoNothing) {
  setProcessLogger(nullptr);
  logError("%s %d", "x", 1);
  logStream(0, "a", 1);
  EXPECT_FALSE(logEnabledFor(0));
  EXPECT_EQ(processLogFileNameA(), "");
  EXPECT_STREQ(processLogFileNameC(), "");
}

// A library loaded into a program writes into the program's log and never
// deletes it: the program still owns it afterwards.
TEST_F(ProcessLogTest, ASharedLogIsUsedButNeverDeleted) {
  // programLog lives on the stack. The share flag makes the later setProcessLogger(nullptr) skip
  // deleting it, which would otherwise free memory never allocated with new.
  const std::string path = dir_.file("shared.log");
  vr_util::Log programLog(std::wstring(path.begin(), path.end()), 3);
  shareProcessLogger(&programLog);
  EXPECT_EQ(processLogger(), &programLog);
  logInfo("from the library");
  setProcessLogger(nullptr);  // replaced: must not delete the program's log
  EXPECT_EQ(processLogger(), nullptr);
  programLog.write(3, "still open");
  programLog.close();
  const std::string text = readTextFile(path);
  EXPECT_NE(text.find("| from the library"), std::string::npos);
  EXPECT_NE(text.find("| still open"), std::string::npos);
}

// At level 3, logPrint at 4 and the non-negative code 1, logged at debug, are dropped, while
// negative codes log at error. errno 0 logs nothing; errno 5 and 0x80070005 both read as the
// system text for errno 5.
TEST_F(ProcessLogTest, LevelsAndHResultForms) {
  const std::string path = install("p.log", 3);
  logInfo("info %d", 1);
  logPrint(4, "debug %d", 2);
  logWarning("warn");
  logHResult("failed", static_cast<int32_t>(0x80004005u));
  logHResult("quiet", 1);  // level 4: dropped at level 3
  errno = 0;
  logLastError("never");
  errno = 5;
  logLastError("io");
  logHResultFormat(static_cast<int32_t>(0x80070005u), "value %d", 7);
  setProcessLogger(nullptr);  // closes with its notice
  const std::string text = readTextFile(path);
  EXPECT_NE(text.find("     | info 1"), std::string::npos);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_NE(text.find("WARNI| warn"), std::string::npos);
  EXPECT_NE(text.find("ERROR| failed (E_FAIL)"), std::string::npos);
  EXPECT_EQ(text.find("quiet"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_NE(text.find("ERROR| io (Input/output error)"), std::string::npos);
  EXPECT_NE(text.find("ERROR| value 7 (Input/output error)"), std::string::npos);
  EXPECT_NE(text.find("Close log file: "), std::string::npos);
}

// At level 4 the debug form shows. The code text is appended after the formatted text, with its
// percent signs doubled so that vprint prints them once.
TEST_F(ProcessLogTest, HResultFormatKeepsPercentOfSystemText) {
  const std::string path = install("pct.log", 4);
  logHResultFormat(1, "ok %s", "done");
  setProcessLogger(nullptr);
  EXPECT_NE(readTextFile(path).find("DEBUG| ok done (S_FALSE)"), std::string::npos);
}

// A level-5 stream at level 4 is dropped without joining its values. At 5 the values join with no
// separators: true prints as 1, and 3723000000123 ns prints as 01:02:03.000000123, 3723 s being 1
// h 2 min 3 s.
TEST_F(ProcessLogTest, StreamAndTraceLines) {
  const std::string path = install("s.log", 4);
  logStream(5, 1234u, " @ ", "handler", " @ ", "not composed");
  processLogger()->setLevel(5);
  logStream(5, 1234u, " @ ", "handler", " @ ", "step", " ", true, " ", 2.5, " ",
            std::chrono::nanoseconds(3723000000123LL));
  setProcessLogger(nullptr);
  const std::string text = readTextFile(path);
  EXPECT_EQ(text.find("not composed"), std::string::npos);
  EXPECT_NE(text.find("TRACE| 1234 @ handler @ step 1 2.5 01:02:03.000000123"), std::string::npos) << text;
}

// Only the scope left normally after 2.5 s of clock time shows the elapsed time. A scope left by
// an exception writes no out line, and level 6 writes nothing at level 5.
TEST_F(ProcessLogTest, ScopeTraceInOutAndElapsed) {
  const std::string path = install("scope.log", 5);
  {
    vr_util::ScopeTrace trace(5, "7 @ fast @ ", "work");
  }
  {
    vr_util::ScopeTrace trace(5, "7 @ slow @ ", "work");
    clock_.advance(std::chrono::milliseconds(2500));
  }
  try {
    vr_util::ScopeTrace trace(5, "7 @ throws @ ", "work");
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  {
    vr_util::ScopeTrace trace(6, "7 @ hidden @ ", "work");
  }
  setProcessLogger(nullptr);
  const std::string text = readTextFile(path);
  EXPECT_NE(text.find("in  >> 7 @ fast @ work\n"), std::string::npos);
  EXPECT_NE(text.find("out << 7 @ fast @ work\n"), std::string::npos);
  EXPECT_NE(text.find("out << 7 @ slow @ work( 00:00:02.500000 )"), std::string::npos) << text;
  EXPECT_NE(text.find("in  >> 7 @ throws @ work"), std::string::npos);
  EXPECT_EQ(text.find("out << 7 @ throws"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// A thread that goes on logging while the program exits (a streaming thread
// nobody joins) finds the log closed, never freed: the exit ends with 0 and
// the file with its close notice.
TEST_F(ProcessLogTest, ThreadLoggingThroughTheExitEndsCleanly) {
  // EXPECT_EXIT runs the block in a child process, so exit(0) ends only the child before the
  // parent reads the file. The main thread waits for the first line, then exits while the detached
  // thread still logs into the closed log.
  const std::string path = dir_.file("exit.log");
  EXPECT_EXIT(
      {
        setProcessLogger(new vr_util::Log(std::wstring(path.begin(), path.end()), 3));
        static std::atomic<bool> logging{false};
        std::thread([] {
          for (unsigned i = 0;; ++i) {
            logInfo("line %u", i);
            logging = true;
          }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = readTextFile(path);
  EXPECT_NE(text.find("| line 0"), std::string::npos);
  EXPECT_NE(text.find("Close log file: "), std::string::npos);
}

}  // namespace
