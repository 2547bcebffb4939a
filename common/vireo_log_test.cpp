/*
 * Tests VireoLog against a product-registry fixture and a manual clock that starts at 10:00 UTC on
 * 2026-03-02. The tests cover where each file lands for a given log name and file base, and how a
 * line written after midnight splits the log into the next day's file. They also cover how the
 * watcher's slots switch the log, move its root and set its level, how renaming the file base
 * behaves, and that opening failures come back as false. Registry-controlled cases first call
 * enableLogging so the product key exists, while fixed logs use root() in the test folder. inOrder
 * checks only that the listed lines appear in that order, not the whole file.
 */
#include "common/vireo_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/log_settings.h"
#include "tests/daily_log/product_fixture.h"

namespace {

namespace fs = std::filesystem;
using daily_log_test::EventQueue;
using daily_log_test::narrow;
using daily_log_test::wide;
using test_support::readTextFile;
using vr_util::VireoLog;

// The pid ends every file name, so expected paths are built from it once; every log in this
// process shares it.
const std::string kPid = std::to_string(::getpid());

using test_support::inOrder;

class VireoLogTest : public daily_log_test::ProductRegistryTest {
 protected:
  void SetUp() override {
    ProductRegistryTest::SetUp();
    // Folder dates and the logged date stamps follow local time, so the zone is pinned to UTC to
    // match the clock's UTC times.
    test_support::useTimeZone("UTC");
  }

  // The product installed with logging on at the given level.
  void enableLogging(unsigned level) {
    installPro(dir_.file("pro"));
    // VideoDebug switches the log on and VideoLogLevel gives its level; the watcher-driven test
    // later sets VideoDebug to FALSE to switch it off again.
    setProValue(L"VideoDebug", platform::regString(L"true"));
    setProValue(L"VideoLogLevel", platform::regDword(level));
  }

  std::wstring root() const { return wide(dir_.file("logs")); }

  // Tests that never move the clock get 2026-03-02 in every path; the others call set to cross
  // midnight or jump days.
  test_support::ManualClock clock_{test_support::utc(2026, 3, 2, 10, 0, 0)};
};

// One row of the layout table; expected is joined below the logs folder of dir_.
struct LayoutCase {
  const wchar_t* name;
  std::optional<std::wstring> fileBase;  // nullopt: the constructor without one
  std::string expected;                  // below the root
};

TEST_F(VireoLogTest, OneFilePerLogNameDayAndProcess) {
  const std::string program = narrow(VireoLog::moduleBaseName());
  ASSERT_FALSE(program.empty());
  std::wstring programUpper = VireoLog::moduleBaseName();
  for (wchar_t& c : programUpper) c = static_cast<wchar_t>(towupper(c));
  // With an empty base the file is just <pid>.log. A base equal to the log name ignoring case
  // (AVIBOX for AviBox) is dropped as well. Without a base the program's name is used, unless it
  // matches the log name ignoring case, as in the upper-cased row. An empty log name makes the
  // program's name the folder, and the base then drops too.
  const LayoutCase cases[] = {
      {L"WebCgiGate", std::wstring(), "WebCgiGate/2026-03-02/" + kPid + ".log"},
      {L"AviBox", std::wstring(L"stream_server"),
       "AviBox/2026-03-02/stream_server_" + kPid + ".log"},
      {L"AviBox", std::wstring(L"AVIBOX"), "AviBox/2026-03-02/" + kPid + ".log"},
      {L"AviBox", std::nullopt, "AviBox/2026-03-02/" + program + "_" + kPid + ".log"},
      {programUpper.c_str(), std::nullopt, narrow(programUpper) + "/2026-03-02/" + kPid + ".log"},
      {L"", std::nullopt, program + "/2026-03-02/" + kPid + ".log"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // Level 3 and openNow true open the file during construction, so fileName is known before the
    // first line is written.
    std::unique_ptr<VireoLog> log =
        c.fileBase ? std::make_unique<VireoLog>(c.name, root(), *c.fileBase, 3, true)
                   : std::make_unique<VireoLog>(c.name, root(), 3, true);
    const std::string expected = dir_.file("logs/" + c.expected);
    EXPECT_EQ(narrow(log->fileName()), expected);
    log->info("line");
    // Destroying the log closes its file, so the text read afterwards includes everything written.
    log.reset();
    EXPECT_TRUE(inOrder(readTextFile(expected), {"Open log file: " + expected, "line"}));
  }
}

TEST_F(VireoLogTest, WithoutProductKeyNothingOpens) {
  vr_util::LogLevelWatcher watcher;
  VireoLog log(L"WebCgiGate", false, watcher);
  // Without the product key the log stays off: openToday gives false, the level reads 1, and
  // nothing is created below the default root.
  EXPECT_FALSE(log.openToday());
  EXPECT_FALSE(log.isOpen());
  EXPECT_EQ(log.level(), 1);
  EXPECT_FALSE(fs::exists(logRoot())) << "no folder is created";
}

TEST_F(VireoLogTest, RegistryControlledLogStartsUnderTheDefaultRoot) {
  enableLogging(4);
  vr_util::LogLevelWatcher watcher;
  // With the key present and openNow true, the file opens at once under the default root, and the
  // program's name becomes the file base.
  VireoLog log(L"WebCgiGate", true, watcher);
  ASSERT_TRUE(log.isOpen());
  EXPECT_EQ(narrow(log.fileName()), logRoot() + "/WebCgiGate/2026-03-02/" +
                                        narrow(VireoLog::moduleBaseName()) + "_" + kPid + ".log");
  EXPECT_EQ(log.level(), 4);
  EXPECT_TRUE(log.enabledFlag());
  // A second openToday on the same day returns true because today's file is already open.
  EXPECT_TRUE(log.openToday()) << "today's file is already open";
}

TEST_F(VireoLogTest, MidnightSplitsIntoTheNextDaysFile) {
  // One second before midnight, so the next line written after the clock moves is the first of a
  // new day.
  clock_.set(test_support::utc(2026, 3, 2, 23, 59, 59));
  auto log = std::make_unique<VireoLog>(L"WebCgiGate", root(), L"", 3, true);
  const std::string before = narrow(log->fileName());
  log->info("last line of the day");
  clock_.set(test_support::utc(2026, 3, 3, 0, 0, 1));
  // This line triggers the split before it is written, so it appears only in the new day's file.
  log->info("first line of the next day");
  const std::string after = narrow(log->fileName());
  log.reset();

  EXPECT_EQ(before, dir_.file("logs/WebCgiGate/2026-03-02/" + kPid + ".log"));
  EXPECT_EQ(after, dir_.file("logs/WebCgiGate/2026-03-03/" + kPid + ".log"));
  const std::string oldText = readTextFile(before);
  // The old file ends with the new day's date header, a pointer to the next file and its close
  // notice. The new file starts with a session start, its open notice, the level and a pointer
  // back.
  EXPECT_TRUE(inOrder(oldText, {"last line of the day", "03.03.2026 г. (Вторник)",
                                "Split of the log file by date. See next file: " + after,
                                "Close log file: " + before}));
  EXPECT_EQ(oldText.find("first line of the next day"), std::string::npos);
  EXPECT_TRUE(
      inOrder(readTextFile(after),
              {"Начало сессии в 3.03.2026 00:00:01", "Open log file: " + after,
               "Using log level: 3", "Split of the log file by date. See previous file: " + before,
               "first line of the next day", "Close log file: " + after}));
}

TEST_F(VireoLogTest, UserDateCallbackRunsAfterTheSplit) {
  VireoLog log(L"WebCgiGate", root(), L"", 3, true);
  std::vector<std::string> seen;
  // The callback sees the log after the move: l.fileName() is already the 2026-03-03 file and
  // t.wDay is 3.
  log.setDateChangeCallback([&seen](vr_util::Log& l, const platform::SystemTime& t) {
    seen.push_back(narrow(l.fileName()) + " " + std::to_string(t.wDay));
  });
  clock_.set(test_support::utc(2026, 3, 3, 0, 0, 1));
  // One line on the new day gives exactly one callback.
  log.info("next day");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], dir_.file("logs/WebCgiGate/2026-03-03/" + kPid + ".log") + " 3");
}

TEST_F(VireoLogTest, SwitchedOffAndOnByTheWatcher) {
  enableLogging(3);
  vr_util::LogLevelWatcher watcher;
  VireoLog log(L"WebCgiGate", true, watcher);
  std::vector<int> levels;
  // Each onLevelChanged call emits its level whether it switches the log off or on, so the two
  // calls below record 4 twice.
  log.connectLevelChanged([&levels](vr_util::Log::TraceCategory l) { levels.push_back(l); });
  const std::string path = narrow(log.fileName());

  // Switching off closes the file and drops lines written meanwhile. Switching on reopens the same
  // day's path and appends a new session.
  log.onLevelChanged(4, false);
  EXPECT_FALSE(log.isOpen());
  log.info("while off");
  log.onLevelChanged(4, true);
  ASSERT_TRUE(log.isOpen());
  log.info("on again");
  log.close();

  EXPECT_EQ(levels, (std::vector<int>{4, 4}));
  const std::string text = readTextFile(path);
  EXPECT_TRUE(inOrder(text, {"Set new log level: 4", "Close log file: " + path, "Начало сессии",
                             "Open log file: " + path, "on again"}));
  EXPECT_EQ(text.find("while off"), std::string::npos);
}

// The last line written is from an older day, so the new session's first
// notice splits the log into the file that is just being opened.
TEST_F(VireoLogTest, SwitchedOnAgainOnALaterDay) {
  enableLogging(3);
  vr_util::LogLevelWatcher watcher;
  VireoLog log(L"WebCgiGate", true, watcher);
  log.onLevelChanged(3, false);
  clock_.set(test_support::utc(2026, 3, 5, 8, 0, 0));
  log.onLevelChanged(3, true);
  ASSERT_TRUE(log.isOpen());
  const std::string path = narrow(log.fileName());
  log.info("later day");
  log.close();

  EXPECT_EQ(path.rfind(logRoot() + "/WebCgiGate/2026-03-05/", 0), 0u) << path;
  // Old and new path are the same file, so both See next and See previous name path. The WARNI
  // line records opening a file that is already open.
  EXPECT_TRUE(
      inOrder(readTextFile(path),
              {"Начало сессии в 5.03.2026", "05.03.2026 г. (Четверг)", "See next file: " + path,
               "WARNI| Log file already open (" + path + ")", "See previous file: " + path,
               "Open log file: " + path, "Using log level: 3", "later day"}));
}

TEST_F(VireoLogTest, NewRootFromTheWatcherMovesTheNextFile) {
  enableLogging(3);
  vr_util::LogLevelWatcher watcher;
  VireoLog log(L"WebCgiGate", true, watcher);
  std::vector<std::wstring> roots;
  log.connectPathChanged([&roots](const std::wstring& r) { roots.push_back(r); });
  const std::string oldPath = narrow(log.fileName());

  // onPathChanged moves the open file to the new root at once: the old file gets its close notice,
  // and the new root is emitted once to connected slots.
  log.onPathChanged(wide(dir_.file("moved")));
  const std::string newPath = narrow(log.fileName());
  log.info("in the new root");
  log.close();

  EXPECT_EQ(roots, std::vector<std::wstring>{wide(dir_.file("moved"))});
  EXPECT_EQ(newPath, dir_.file("moved/WebCgiGate/2026-03-02/") +
                         narrow(VireoLog::moduleBaseName()) + "_" + kPid + ".log");
  EXPECT_TRUE(inOrder(readTextFile(oldPath), {"Close log file: " + oldPath}));
  EXPECT_TRUE(inOrder(readTextFile(newPath), {"Open log file: " + newPath, "in the new root"}));
}

TEST_F(VireoLogTest, NewFileBaseNameRenamesTheOpenFile) {
  VireoLog log(L"AviBox", root(), L"", 3, true);
  const std::string oldPath = narrow(log.fileName());
  log.info("before");
  // Renaming closes the file, renames it in its folder and reopens it. Lines written before stay
  // in the renamed file, and the old name disappears.
  log.setFileBaseName(L"stream_server");
  log.info("after");
  const std::string newPath = narrow(log.fileName());
  log.close();

  EXPECT_EQ(newPath, dir_.file("logs/AviBox/2026-03-02/stream_server_" + kPid + ".log"));
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(inOrder(readTextFile(newPath), {"before", "Close log file: " + oldPath,
                                              "Open log file: " + newPath, "after"}));
  EXPECT_EQ(log.fileBaseName(), L"stream_server");
}

TEST_F(VireoLogTest, RenameNeverReplacesAnExistingFile) {
  VireoLog log(L"AviBox", root(), L"", 3, true);
  const std::string oldPath = narrow(log.fileName());
  const std::string taken = dir_.file("logs/AviBox/2026-03-02/stream_server_" + kPid + ".log");
  // The target name is already taken, so the rename must leave that file's content alone, reopen
  // the old file and keep the base empty.
  std::ofstream(taken) << "someone else's";
  log.setFileBaseName(L"stream_server");
  log.info("still here");
  log.close();

  EXPECT_EQ(test_support::readFile(taken), "someone else's");
  EXPECT_TRUE(inOrder(readTextFile(oldPath),
                      {"Close log file: " + oldPath, "Open log file: " + oldPath, "still here"}));
  EXPECT_EQ(log.fileBaseName(), L"");
}

TEST_F(VireoLogTest, ClosedLogOnlyStoresTheFileBaseName) {
  // With openNow false, setFileBaseName only stores host, and the first openToday builds the path
  // with it.
  VireoLog log(L"AviBox", root(), L"", 3, false);
  log.setFileBaseName(L"host");
  EXPECT_FALSE(log.isOpen());
  ASSERT_TRUE(log.openToday());
  EXPECT_EQ(narrow(log.fileName()), dir_.file("logs/AviBox/2026-03-02/host_" + kPid + ".log"));
}

TEST_F(VireoLogTest, UncreatableFolderIsLoggedNotThrown) {
  // A plain file stands where the root folder must be created, so making the daily folders fails;
  // openToday reports this as false.
  std::ofstream(dir_.file("blocker")) << "a file where a folder should be";
  VireoLog log(L"WebCgiGate", wide(dir_.file("blocker")), L"", 3, false);
  EXPECT_FALSE(log.openToday());
  EXPECT_FALSE(log.isOpen());
}

// The watcher's own thread drives the log: its slots run before the
// test's, which are connected later.
TEST_F(VireoLogTest, FollowsTheProductKeyWhileItRuns) {
  enableLogging(3);
  vr_util::LogLevelWatcher watcher;
  VireoLog log(L"WebCgiGate", true, watcher);
  EventQueue<int> handled;
  // handled.next() waits until the watcher reports, giving 0 for a level change and 1 for a path
  // change. Each setProValue is therefore checked only after the log's own slot has run.
  watcher.levelChanged.connect([&handled](unsigned, bool) { handled.push(0); });
  watcher.pathChanged.connect([&handled](const std::wstring&) { handled.push(1); });
  const std::string first = narrow(log.fileName());

  // Level 4 is above the current 3, so this line is dropped; once VideoLogLevel becomes 4 the same
  // call is written.
  log.print(4, "debug hidden");
  setProValue(L"VideoLogLevel", platform::regDword(4));
  ASSERT_EQ(handled.next(), 0);
  log.print(4, "debug shown");
  setProValue(L"VideoDebug", platform::regString(L"FALSE"));
  ASSERT_EQ(handled.next(), 0);
  EXPECT_FALSE(log.isOpen());
  // A new root while the log is off is only stored. Switching on later opens the file under moved
  // with the level 4 read earlier.
  setProValue(L"VideoLogPath", platform::regString(wide(dir_.file("moved"))));
  ASSERT_EQ(handled.next(), 1);
  EXPECT_FALSE(log.isOpen()) << "a new root does not switch the log on";
  setProValue(L"VideoDebug", platform::regString(L"true"));
  ASSERT_EQ(handled.next(), 0);
  ASSERT_TRUE(log.isOpen());
  log.info("moved on");
  const std::string second = narrow(log.fileName());
  watcher.stop();
  log.close();

  EXPECT_EQ(second.rfind(dir_.file("moved/WebCgiGate/"), 0), 0u) << second;
  const std::string firstText = readTextFile(first);
  EXPECT_TRUE(inOrder(firstText, {"Set new log level: 4", "debug shown", "Close log file"}));
  EXPECT_EQ(firstText.find("debug hidden"), std::string::npos);
  EXPECT_TRUE(inOrder(readTextFile(second), {"Using log level: 4", "moved on"}));
}

// Logs come and go while the watcher reports changes to them; run under a
// sanitizer, this shows that no slot runs on a log being destroyed.
TEST_F(VireoLogTest, DestroyedWhileTheWatcherReportsChanges) {
  enableLogging(3);
  vr_util::LogLevelWatcher watcher;
  std::atomic<int> reported{0};
  watcher.levelChanged.connect([&reported](unsigned, bool) { ++reported; });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // The writer alternates the level between 3 and 4 and cycles the root over three folders,
      // 200 rounds in all.
      setProValue(L"VideoLogLevel", platform::regDword(3 + i % 2));
      setProValue(L"VideoLogPath",
                  platform::regString(wide(dir_.file("root" + std::to_string(i % 3)))));
    }
    done = true;
  });
  int created = 0;
  // Logs are made and destroyed until the writer is done and at least ten were made, so
  // destruction keeps overlapping slot calls.
  while (!done || created < 10) {
    VireoLog log(L"WebCgiGate", true, watcher);
    log.info("line %d", created++);
  }
  writer.join();
  watcher.stop();
  // Confirms the watcher really reported during the run; without reports the overlap was never
  // exercised.
  EXPECT_GT(reported.load(), 0);
}

}  // namespace
