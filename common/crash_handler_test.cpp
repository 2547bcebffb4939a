/*
 * Tests the crash handler's public functions, each right after installCrashHandler, since they
 * read the installed settings: the writer's command line, the dump file path, the writer's log
 * path beside the process log, the hand-over block's byte layout, and the filter itself. The
 * filter tests run it directly on the test thread with shell-script writers, a process log at
 * Trace level in a temporary folder, and a made-up crash record. They then read that log and the
 * files the scripts wrote. The filter raises this process's priority, so every test that calls it
 * saves and restores the priority.
 */
#include "common/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/process_log.h"
#include "platform/process_info.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Wide form, for the "<pid>" placeholder in expected wide strings; narrowPid below serves the byte
// strings of logs and script output.
std::wstring pid() { return std::to_wstring(platform::currentProcessId()); }

std::string narrowPid() { return std::to_string(platform::currentProcessId()); }

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  // The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
  // "aaa". The tests count lines and log entries with it.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

CrashDumpSettings withApp(const wchar_t* appName) {
  CrashDumpSettings settings;
  settings.appName = appName;
  return settings;
}

struct CommandLineCase {
  CrashDumpSettings settings;
  std::wstring expected;  // "<pid>" stands for the process id
};

class DumpWriterCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(DumpWriterCommandLine, IsBuiltFromInstalledSettings) {
  installCrashHandler(GetParam().settings);
  std::wstring expected = GetParam().expected;
  // Five is the length of "<pid>". An expected text without it makes find return npos, and replace
  // then throws std::out_of_range.
  expected.replace(expected.find(L"<pid>"), 5, pid());
  EXPECT_EQ(dumpWriterCommandLine(), expected);
}

CommandLineCase fullDumpCase() {
  CrashDumpSettings s = withApp(L"SampleApp");
  s.fullDump = true;
  // The default time-out of 30 seconds appears as 30000, and fullDump adds "--full" before the
  // connection name.
  return {s, L"vrdump --timeout 30000 --full SampleApp_<pid>"};
}

// A time-out of 0 and a program given with its folder, so both appear on the command line exactly
// as set.
CommandLineCase infoCase(const wchar_t* info, const wchar_t* expected) {
  CrashDumpSettings s = withApp(L"App");
  s.info = info;
  s.timeoutSeconds = 0;
  s.dumpProgram = L"/opt/velmo/vrdump";
  return {s, expected};
}

// Quoting of info: "a b" is quoted, a value already in quotes stays as it is, and one with only a
// leading quote gets another pair, giving ""a b". The app name "My App" is not quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpWriterCommandLine,
    testing::Values(fullDumpCase(),
                    CommandLineCase{CrashDumpSettings{},
                                    L"vrdump --timeout 30000 dummy_app_name_<pid>"},
                    infoCase(L"abc", L"/opt/velmo/vrdump --timeout 0 --info abc App_<pid>"),
                    infoCase(L"a b", L"/opt/velmo/vrdump --timeout 0 --info \"a b\" App_<pid>"),
                    infoCase(L"\"a b\"", L"/opt/velmo/vrdump --timeout 0 --info \"a b\" App_<pid>"),
                    infoCase(L"\"a b", L"/opt/velmo/vrdump --timeout 0 --info \"\"a b\" App_<pid>"),
                    CommandLineCase{withApp(L"My App"), L"vrdump --timeout 30000 My App_<pid>"}));

struct FilePathCase {
  const wchar_t* folder;
  const wchar_t* versionTag;
  std::wstring expected;  // "<pid>" stands for the process id
};

// Lets gtest name a failing case by its expected path.
void PrintTo(const FilePathCase& c, std::ostream* os) { *os << platform::wideToUtf8(c.expected); }

class DumpFilePath : public testing::TestWithParam<FilePathCase> {
 protected:
  // A fixed zone and clock make the local time in the file name known in advance.
  void SetUp() override { test_support::useTimeZone("UTC"); }
  test_support::ManualClock clock_{test_support::utc(2025, 3, 7, 9, 5, 41)};
};

TEST_P(DumpFilePath, NamesAppVersionProcessAndLocalTime) {
  CrashDumpSettings settings = withApp(L"SampleApp");
  settings.dumpFolder = GetParam().folder;
  settings.versionTag = GetParam().versionTag;
  installCrashHandler(settings);
  std::wstring expected = GetParam().expected;
  expected.replace(expected.find(L"<pid>"), 5, pid());
  EXPECT_EQ(dumpFilePath(), expected);
}

// The version tag sits between the app name and the pid. A folder given with a trailing slash gets
// no second slash.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpFilePath,
    testing::Values(
        FilePathCase{L"", L"", L"SampleApp_<pid>_2025-03-07T09.05.41.dmp"},
        FilePathCase{L"/d/dumps", L"2.1", L"/d/dumps/SampleApp_2.1_<pid>_2025-03-07T09.05.41.dmp"},
        FilePathCase{L"/d/dumps/", L"", L"/d/dumps/SampleApp_<pid>_2025-03-07T09.05.41.dmp"}));

TEST(DumpWriterLogPath, SitsNextToTheProcessLog) {
  test_support::TempDir dir;
  setProcessLogger(nullptr);
  // With no process logger at all the path is empty.
  EXPECT_EQ(dumpWriterLogPath(), L"");

  // Without a file (product logging off) the writer is named no log.
  setProcessLogger(new vr_util::Log());
  EXPECT_EQ(dumpWriterLogPath(), L"");

  fs::create_directories(dir.path() / "2025-03-07");
  const std::wstring folder = platform::utf8ToWide((dir.path() / "2025-03-07").string());
  setProcessLogger(new vr_util::Log(folder + L"/4312.log"));
  // "4312.log" gives "4312-vrdump.log" in the same folder: the stem, "-vrdump", then the
  // extension.
  EXPECT_EQ(dumpWriterLogPath(), folder + L"/4312-vrdump.log");
  // Leaves no logger behind for later tests.
  setProcessLogger(nullptr);
}

TEST(DumpParamsBlock, KeepsTheOffsetsAndSplitsTheCrashAddress) {
  DumpParams params;
  params.processId = 0x01020304;
  params.threadId = 0x0A0B0C0D;
  params.exceptionPointers = 0x00007FFD12345678ull;
  params.dumpPath = L"d/\u00E9\U0001F600.dmp";
  params.writerLogPath = L"l.log";
  std::vector<uint8_t> block(DumpParams::kSize, 0);
  ASSERT_TRUE(writeDumpParams(params, block.data()));

  // Little-endian: the process id at 0, the thread id at 4, the low 32 bits of the crash address
  // at 8, and the dump path from 12 as UTF-16 units. The last non-ASCII character takes a
  // surrogate pair.
  const std::vector<uint8_t> head{0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,
                                  0x78, 0x56, 0x34, 0x12, 'd',  0,    '/',  0,
                                  0xE9, 0,    0x3D, 0xD8, 0x00, 0xDE, '.',  0};
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + head.size()), head);
  // The writer log path starts at byte 532, 520 bytes after the dump path's start, which is room
  // for 260 UTF-16 units.
  EXPECT_EQ(block[532], 'l');
  EXPECT_EQ(block[533], 0);
  // The high 32 bits of the crash address are in the last four bytes, 1052 to 1055.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1052, block.end()),
            (std::vector<uint8_t>{0xFD, 0x7F, 0, 0}));

  const DumpParams back = readDumpParams(block.data());
  EXPECT_EQ(back.processId, params.processId);
  EXPECT_EQ(back.threadId, params.threadId);
  EXPECT_EQ(back.exceptionPointers, params.exceptionPointers);
  EXPECT_EQ(back.dumpPath, params.dumpPath);
  EXPECT_EQ(back.writerLogPath, params.writerLogPath);
}

TEST(DumpParamsBlock, APathThatDoesNotFitIsLeftEmpty) {
  DumpParams params;
  // 259 units plus the terminator fill the 260-unit field exactly; 260 units do not fit. The long
  // path is dropped on its own, and writeDumpParams reports false.
  params.dumpPath = std::wstring(259, L'x');
  params.writerLogPath = std::wstring(260, L'y');
  std::vector<uint8_t> block(DumpParams::kSize, 0);
  EXPECT_FALSE(writeDumpParams(params, block.data()));
  const DumpParams back = readDumpParams(block.data());
  EXPECT_EQ(back.dumpPath, params.dumpPath);
  EXPECT_EQ(back.writerLogPath, L"");
}

// The filter with stand-in writers: each start appends its arguments to a
// file, then the writer ends as its script says. A writer that cannot be
// started is named in the error line with the reason: the file found, or
// the name looked for when none was.
struct WriterCase {
  const char* name;
  const char* script;  // empty: no writer program at all
  fs::perms perms;
  // The number of writer starts expected, one line each in the "starts" file.
  int starts;
  // The reason and what follows it in the line "Can't start external process
  // for dump creation (...)"; "<writer>" stands for the writer's path; empty:
  // no such line.
  const char* cannotStart;
  // With PATH holding the temporary folder only while the handler is installed.
  bool bareName = false;  // the writer is named without a folder and found along PATH
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class CrashFilterWithFakeWriter : public testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    // Saved because the filter raises the process's priority; TearDown puts it back.
    priority_ = getpriority(PRIO_PROCESS, 0);
    setProcessLogger(
        new vr_util::Log(platform::utf8ToWide(dir_.file("app.log")), vr_util::Log::Trace));
  }
  void TearDown() override {
    setProcessLogger(nullptr);
    setpriority(PRIO_PROCESS, 0, priority_);
  }

  std::string writerPath() const { return dir_.file(kWriterName); }

  static constexpr const char* kWriterName = "velmo_fake_writer";

  test_support::TempDir dir_;
  int priority_ = 0;
};

TEST_P(CrashFilterWithFakeWriter, RestartsOnlyOnExitCodeOne) {
  const WriterCase& c = GetParam();
  if (*c.script != '\0') {
    // Each start appends its arguments joined by '|' and then a newline, so the count of lines is
    // the count of starts. Then it runs the case's script.
    std::ofstream(writerPath()) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << dir_.file("starts")
                                << "'\necho >> '" << dir_.file("starts") << "'\n"
                                << c.script << "\n";
    fs::permissions(writerPath(), c.perms);
  }
  CrashDumpSettings settings = withApp(L"FakeApp");
  settings.dumpProgram = platform::utf8ToWide(c.bareName ? kWriterName : writerPath());
  settings.dumpFolder = platform::utf8ToWide(dir_.file("dumps"));
  settings.info = L"build 7, x";
  settings.fullDump = true;
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // PATH matters only during installation, where the writer's path is prepared. It is restored
  // before the crash.
  if (c.bareName) setenv("PATH", dir_.path().c_str(), 1);
  installCrashHandler(settings);
  setenv("PATH", path.c_str(), 1);
  // The third value is the thread id that the "Try loop" trace line must show.
  platform::CrashPointers crash{0, 0, 4321, 11};

  EXPECT_EQ(CustomUnhandledExceptionFilter(&crash), 1);

  const std::string starts = test_support::readFile(dir_.file("starts"));
  EXPECT_EQ(countOf(starts, "\n"), c.starts);
  if (c.starts > 0) {
    // The info text stays one argument despite its comma and space.
    EXPECT_EQ(starts.substr(0, starts.find('\n')),
              "--timeout|30000|--info|build 7, x|--full|FakeApp_" + narrowPid() + "|");
  }
  // The folder is made before any start, so it exists even when no writer could start.
  EXPECT_TRUE(fs::is_directory(dir_.file("dumps")));
  const std::string log = test_support::readTextFile(dir_.file("app.log"));
  std::string cannotStart = c.cannotStart;
  if (const size_t at = cannotStart.find("<writer>"); at != std::string::npos) {
    cannotStart.replace(at, 8, writerPath());
  }
  EXPECT_EQ(countOf(log, "Can't start external process for dump creation"),
            cannotStart.empty() ? 0 : 1);
  if (!cannotStart.empty()) {
    EXPECT_NE(log.find("|ERROR| Can't start external process for dump creation " + cannotStart),
              std::string::npos)
        << log;
  }
  // The loop is entered once, however many starts it makes.
  EXPECT_EQ(countOf(log, "4321 @ CustomUnhandledExceptionFilter @ Try loop"), 1);
  // After the filter returns, neither the event nor the block leaves an object named after the
  // connection name in /dev/shm.
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(entry.path().filename().string().find("FakeApp_" + narrowPid()), std::string::npos)
        << entry.path();
  }
}

// Only exit code 1 brings a restart, up to 11 starts. Exit 0, exit 4 and a kill end after one
// start. A writer that cannot be executed or is not found starts nothing and is named in one error
// line.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashFilterWithFakeWriter,
    testing::Values(WriterCase{"AlwaysOne", "exit 1", fs::perms::owner_all, 11, ""},
                    WriterCase{"Written", "exit 0", fs::perms::owner_all, 1, ""},
                    WriterCase{"NotWritten", "exit 4", fs::perms::owner_all, 1, ""},
                    WriterCase{"KilledBySignal", "kill -KILL $$", fs::perms::owner_all, 1, ""},
                    WriterCase{"NotExecutable", "exit 1", fs::perms::owner_read, 0,
                               "(Permission denied): <writer>"},
                    WriterCase{"Missing", "", fs::perms::none, 0,
                               "(No such file or directory): <writer>"},
                    WriterCase{"FoundAlongPathNotExecutable", "exit 1", fs::perms::owner_read, 0,
                               "(Permission denied): <writer>", true},
                    WriterCase{"NotFoundAlongPath", "", fs::perms::none, 0,
                               "(No such file or directory): velmo_fake_writer", true}));

// The hand-over's whole wait is bounded: the writer's own time-out (here 0)
// plus a minute for the writing. A writer that never ends is then killed.
TEST(CrashFilterBound, AWriterThatNeverEndsIsStoppedAfterItsTime) {
  // With a time-out of 0 the limit is 0 + 60 seconds, so the wait must last at least 60 seconds
  // and end well before 90.
  test_support::TempDir dir;
  setProcessLogger(
      new vr_util::Log(platform::utf8ToWide(dir.file("app.log")), vr_util::Log::Trace));
  std::ofstream(dir.file("writer"))
      << "#!/bin/sh\necho $$ >> '" << dir.file("starts") << "'\nexec sleep 600\n";
  fs::permissions(dir.file("writer"), fs::perms::owner_all);
  CrashDumpSettings settings = withApp(L"StuckApp");
  settings.dumpProgram = platform::utf8ToWide(dir.file("writer"));
  settings.timeoutSeconds = 0;
  installCrashHandler(settings);
  platform::CrashPointers crash{0, 0, 99, 11};
  const int priority = getpriority(PRIO_PROCESS, 0);
  const auto begin = std::chrono::steady_clock::now();

  EXPECT_EQ(CustomUnhandledExceptionFilter(&crash), 1);

  const auto waited = std::chrono::steady_clock::now() - begin;
  setpriority(PRIO_PROCESS, 0, priority);
  setProcessLogger(nullptr);
  EXPECT_GE(waited, std::chrono::seconds(60));
  EXPECT_LT(waited, std::chrono::seconds(90));
  const std::string starts = test_support::readFile(dir.file("starts"));
  EXPECT_EQ(countOf(starts, "\n"), 1);
  // kill with signal 0 fails once that pid is gone, so the writer was killed and reaped, not left
  // running.
  EXPECT_NE(kill(std::stoi(starts), 0), 0) << "the writer was killed and reaped";
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  EXPECT_NE(log.find("|ERROR| The dump writer did not end within 60 seconds of the crash and was "
                     "stopped"),
            std::string::npos)
      << log;
}

// Failures before any writer start: the filter gives up with one error
// line that gives the reason.
struct EarlyFailureCase {
  const char* name;
  bool folderUnderAFile;
  size_t appNameLength;
  const char* error;
};

void PrintTo(const EarlyFailureCase& c, std::ostream* os) { *os << c.name; }

class CrashFilterEarlyFailure : public testing::TestWithParam<EarlyFailureCase> {};

TEST_P(CrashFilterEarlyFailure, StartsNoWriter) {
  const EarlyFailureCase& c = GetParam();
  test_support::TempDir dir;
  setProcessLogger(
      new vr_util::Log(platform::utf8ToWide(dir.file("app.log")), vr_util::Log::Trace));
  std::ofstream(dir.file("file")) << "x";
  // The writer would leave a "started" file; its absence shows the filter gave up before any
  // start.
  std::ofstream(dir.file("writer"))
      << "#!/bin/sh\necho started > '" << dir.file("started") << "'\n";
  fs::permissions(dir.file("writer"), fs::perms::owner_all);
  CrashDumpSettings settings;
  // Naming the event after a 300-character app name plus the pid makes its name too long for the
  // system.
  settings.appName = std::wstring(c.appNameLength, L'a');
  settings.dumpProgram = platform::utf8ToWide(dir.file("writer"));
  // "file" is a regular file, so creating a folder below it fails with "Not a directory".
  if (c.folderUnderAFile) settings.dumpFolder = platform::utf8ToWide(dir.file("file/sub"));
  installCrashHandler(settings);
  platform::CrashPointers crash{0, 0, 77, 11};
  const int priority = getpriority(PRIO_PROCESS, 0);

  EXPECT_EQ(CustomUnhandledExceptionFilter(&crash), 1);

  setpriority(PRIO_PROCESS, 0, priority);
  setProcessLogger(nullptr);
  EXPECT_FALSE(fs::exists(dir.file("started")));
  const std::string log = test_support::readTextFile(dir.file("app.log"));
  EXPECT_NE(log.find(std::string("|ERROR| ") + c.error), std::string::npos) << log;
  // Exactly one ERROR line: the filter stops at the first failing step.
  EXPECT_EQ(countOf(log, "|ERROR|"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashFilterEarlyFailure,
    testing::Values(EarlyFailureCase{"FolderCannotBeMade", true, 8,
                                     "dir creation failed because Not a directory: "},
                    EarlyFailureCase{"EventNameTooLong", false, 300,
                                     "Event was not created (File name too long)"}));

}  // namespace
