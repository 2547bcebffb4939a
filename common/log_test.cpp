/*
 * Checks Log's file format and rules against a manual clock in UTC. It covers banners and notices,
 * CRLF line ends, folding of repeated texts, date changes, truncation, the level column and
 * filtering, and which paths open. Several tests read the file while the log is still open, so
 * they rely on each line reaching the file as it is written.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/process_log.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using test_support::readTextFile;
using vr_util::Log;

namespace {

// The 99-dash rule that frames session and date banners.
const std::string kRule(99, '-');

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::useTimeZone("UTC"); }

  // Widens byte by byte, so only ASCII paths come through unchanged.
  std::wstring widePath(const std::string& name) {
    std::string p = dir_.file(name);
    return std::wstring(p.begin(), p.end());
  }

  test_support::TempDir dir_;
  test_support::ManualClock clock_{test_support::utc(2026, 3, 2, 10, 0, 0)};
};

// The lines of a log file after its session banner (three lines).
std::vector<std::string> bodyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  int skipped = 0;
  while (std::getline(in, line)) {
    if (skipped < 3) {
      ++skipped;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// The body has four lines: the open notice, the level in use (3 when none is given), the text and
// the close notice. The later lines show the blank thread column "      |" and the blank level-3
// column.
TEST_F(LogTest, SessionBannerThenNoticesWithoutEmptyLine) {
  Log log(widePath("a.log"));
  log.info("hello %d", 5);
  log.close();
  const std::string text = readTextFile(dir_.file("a.log"));
  const std::string expected =
      kRule + "\nНачало сессии в 2.03.2026 10:00:00 (Понедельник)\n" + kRule + "\n";
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  auto lines = bodyLines(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("     | Open log file: " + dir_.file("a.log")), std::string::npos);
  EXPECT_EQ(lines[0].substr(0, 15), "(10:00:00.000) ");
  EXPECT_NE(lines[1].find("      |     | Using log level: 3"), std::string::npos);
  EXPECT_NE(lines[2].find("      |     | hello 5"), std::string::npos);
  EXPECT_NE(lines[3].find("Close log file: "), std::string::npos);
}

// readFile gives the raw bytes, so each LF can be checked for a CR before it.
TEST_F(LogTest, LinesOnDiskEndWithCrLf) {
  {
    Log log(widePath("crlf.log"));
    log.info("one");
  }
  const std::string bytes = test_support::readFile(dir_.file("crlf.log"));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);
}

// Four repeats after growing pauses fold into one count line, followed by an empty line before the
// next text. The test checks only that marks follow the text on the first line.
TEST_F(LogTest, RepeatsFoldIntoMarksAndCount) {
  Log log(widePath("r.log"));
  log.info("same");
  for (auto step : {500ms, 1100ms, 60400ms, 3938000ms}) {
    clock_.advance(step);
    log.info("same");
  }
  log.info("other");
  auto lines = bodyLines(readTextFile(dir_.file("r.log")));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[2].find("| same.*+"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "... message repeated 4 times");
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(lines[5].find("other"), std::string::npos);
}

// With no clock movement the repeats add no marks: the first line ends with the text itself.
TEST_F(LogTest, QuickRepeatsGiveCountWithoutMark) {
  Log log(widePath("q.log"));
  log.info("x");
  log.info("x");
  log.info("x");
  log.info("y");
  auto lines = bodyLines(readTextFile(dir_.file("q.log")));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "| x");
  EXPECT_EQ(lines[3], "... message repeated 2 times");
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(lines[5].find("      |     | y"), std::string::npos);
}

// close() writes a pending count before its close notice.
TEST_F(LogTest, PendingRepeatsAreWrittenBeforeCloseNotice) {
  Log log(widePath("p.log"));
  log.info("z");
  log.info("z");
  log.close();
  const std::string text = readTextFile(dir_.file("p.log"));
  const size_t repeat = text.find("... message repeated 1 times");
  const size_t closing = text.find("Close log file: ");
  ASSERT_NE(repeat, std::string::npos);
  ASSERT_NE(closing, std::string::npos);
  EXPECT_LT(repeat, closing);
}

// The strict alternation means no thread repeats its own last text, so all six lines stay unfolded
// and each shows its thread in the thread column.
TEST_F(LogTest, TwoThreadsAlternatingAreNeverFolded) {
  Log log(widePath("t.log"));
  std::mutex turn;
  std::condition_variable cv;
  int next = 0;
  auto worker = [&](int me) {
    for (int i = 0; i < 3; ++i) {
      std::unique_lock<std::mutex> lock(turn);
      cv.wait(lock, [&] { return next == me; });
      log.info("ping");
      next = 1 - me;
      cv.notify_all();
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  log.close();
  const std::string text = readTextFile(dir_.file("t.log"));
  size_t count = 0;
  for (size_t pos = text.find("| ping"); pos != std::string::npos; pos = text.find("| ping", pos + 1))
    ++count;
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(text.find("message repeated"), std::string::npos);
  EXPECT_EQ(text.find("      |     | ping"), std::string::npos) << "thread id column must be filled";
}

// Moving to 00:00:01 of the next day makes the next line write a date banner first, ending in an
// empty line. The callback runs once, not again for the third line on the same date.
TEST_F(LogTest, NewDateWritesBannerCallsCallbackOnceThenLine) {
  Log log(widePath("d.log"));
  int calls = 0;
  log.setDateChangeCallback([&](Log&, const platform::SystemTime& st) {
    ++calls;
    EXPECT_EQ(st.wDay, 3);
  });
  log.info("before");
  clock_.set(test_support::utc(2026, 3, 3, 0, 0, 1));
  log.info("after");
  log.info("after again");
  EXPECT_EQ(calls, 1);
  const std::string text = readTextFile(dir_.file("d.log"));
  const std::string banner = "| before\n" + kRule + "\n03.03.2026 г. (Вторник)\n" + kRule + "\n\n(00:00:01.000)";
  EXPECT_NE(text.find(banner), std::string::npos) << text;
}

// The callback's exception is written as a line, and the text that crossed the date is still
// written.
TEST_F(LogTest, CallbackExceptionIsWrittenAndLineStillLands) {
  Log log(widePath("e.log"));
  log.setDateChangeCallback([](Log&, const platform::SystemTime&) { throw std::runtime_error("boom"); });
  log.info("a");
  clock_.advance(24h);
  log.info("b");
  const std::string text = readTextFile(dir_.file("e.log"));
  EXPECT_NE(text.find("Date change callback error: boom\n"), std::string::npos);
  EXPECT_NE(text.find("| b"), std::string::npos);
}

// At 4096 characters the text becomes 4081 plus the 14 of "...<TRUNCATED>", 4095 in all.
TEST_F(LogTest, LongTextsAreCutWithMarker) {
  Log log(widePath("l.log"));
  const std::string fits(4095, 'a');
  const std::string tooLong(4096, 'b');
  log.info("%s", fits.c_str());
  log.info("%s", tooLong.c_str());
  log.close();
  const std::string text = readTextFile(dir_.file("l.log"));
  EXPECT_NE(text.find("| " + fits + "\n"), std::string::npos);
  EXPECT_NE(text.find("| " + std::string(4081, 'b') + "...<TRUNCATED>\n"), std::string::npos);
}

// A line passes when its level is at most the log's. At 7, levels 2, 3 and 7 pass, and only 2
// names itself in the column. At 0, level 1 is dropped while -1 passes.
TEST_F(LogTest, LevelColumnAndFiltering) {
  Log log(widePath("lv.log"), 7);
  log.write(2, "warn");
  log.write(3, "info");
  log.write(7, "seven");
  log.setLevel(0);
  log.write(1, "dropped");
  log.write(-1, "notice");
  log.close();
  const std::string text = readTextFile(dir_.file("lv.log"));
  EXPECT_NE(text.find("WARNI| warn"), std::string::npos);
  EXPECT_NE(text.find("|     | info"), std::string::npos);
  EXPECT_NE(text.find("|     | seven"), std::string::npos);
  EXPECT_NE(text.find("Set new log level: 0"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("|     | notice"), std::string::npos);
}

// ".log" is appended unless the name holds ".log" in lower case anywhere: "upper.LOG" gets it,
// "x.log.old" stays.
TEST_F(LogTest, OpenPathRules) {
  struct Case {
    std::string name;
    std::string expectedFile;
  } cases[] = {
      {"plain", "plain.log"},
      {"upper.LOG", "upper.LOG.log"},
      {"x.log.old", "x.log.old"},
  };
  for (const auto& c : cases) {
    Log log;
    EXPECT_TRUE(log.open(widePath(c.name))) << c.name;
    EXPECT_EQ(log.fileNameA(), dir_.file(c.expectedFile));
    log.info("x");
  }
  Log closed;
  EXPECT_TRUE(closed.open(L""));  // equal to the empty path of a closed log
  EXPECT_FALSE(closed.isOpen());
}

// A failed open keeps the current file and writes an error line naming the path that failed.
TEST_F(LogTest, OpenInMissingFolderFailsAndKeepsCurrentFile) {
  Log log(widePath("keep.log"));
  EXPECT_FALSE(log.open(widePath("missing/dir/x.log")));
  EXPECT_EQ(log.fileNameA(), dir_.file("keep.log"));
  log.close();
  EXPECT_NE(readTextFile(dir_.file("keep.log")).find("ERROR| File isn't opened (" + dir_.file("missing/dir/x.log") + ")"),
            std::string::npos);
}

TEST_F(LogTest, SameFileIsKeptFromOtherWriters) {
  Log first(widePath("excl.log"));
  Log second;
  EXPECT_FALSE(second.open(widePath("excl.log")));
  EXPECT_TRUE(first.open(widePath("excl.log")));  // already open: a warning, still true
}

// Unknown codes read as eight hex digits. 0x80070002 wraps code 2 and reads as the system text for
// errno 2. hresultMessage puts the code text in parentheses after the message.
TEST(HresultText, Table) {
  EXPECT_EQ(vr_util::hresultText(1), "S_FALSE");
  EXPECT_EQ(vr_util::hresultText(2), "0x00000002");
  EXPECT_EQ(vr_util::hresultText(static_cast<int32_t>(0x80004005u)), "E_FAIL");
  EXPECT_EQ(vr_util::hresultText(static_cast<int32_t>(0x80070002u)), "No such file or directory");
  EXPECT_EQ(vr_util::hresultMessage("text", 1), "text (S_FALSE)");
}

}  // namespace
