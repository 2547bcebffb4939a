/*
 * Tests the dump writer in two tables: `infoLines` against literal texts, and whole `vrdump` runs.
 * Each run case builds only the hand-over parts its `HandOver` value names (start event, set or
 * not, and a parameter block), starts the binary in a temporary folder with the test's connection
 * name put in for "<conn>", and then checks the exit code, one line of the log the writer wrote
 * under ./logs/vrdump, and whether the hand-over names still exist afterwards.
 */
#include "dump_writer/dump_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shared_memory.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct InfoCase {
  std::wstring info;
  std::string lines;
};

class InfoLines : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoLines, GivesOneTabbedLinePerItem) {
  EXPECT_EQ(infoLines(GetParam().info), GetParam().lines);
}

// Traced: "a, \t b c \r\n,, d" splits at commas into "a", " \t b c \r\n", "" and " d"; trimming
// leaves "b c" and drops the empty item, and only "d" has no comma after it, so it gets no line
// feed. "item," keeps its line feed because a comma follows, and the empty item after that comma
// is dropped.
INSTANTIATE_TEST_SUITE_P(Table, InfoLines,
                         testing::Values(InfoCase{L"", ""}, InfoCase{L"abc", "\tabc"},
                                         InfoCase{L"a, \t b c \r\n,, d", "\ta\n\tb c\n\td"},
                                         InfoCase{L"item,", "\titem\n"}, InfoCase{L" , ,", ""}));

// VELMO_BUILD_DIR, when set, decides where the binary is; otherwise it is taken from ../bin next
// to the test's own image.
std::string vrdumpPath() {
  if (const char* build = std::getenv("VELMO_BUILD_DIR")) return std::string(build) + "/bin/vrdump";
  return (fs::path(platform::wideToUtf8(platform::currentImagePath())).parent_path() / ".." /
          "bin" / "vrdump")
      .string();
}

// What exists of the hand-over when the writer starts.
enum class HandOver { kNone, kEvent, kSetEvent, kSmallBlock, kBlockOfNoProcess };

struct RunCase {
  const char* name;
  std::vector<std::string> args;  // "<conn>" stands for the test's connection name
  HandOver handOver;
  int exitCode;
  const char* logLine;  // empty: not checked
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class VrdumpRun : public testing::TestWithParam<RunCase> {
 protected:
  // The process id in the name keeps concurrent test processes from sharing an event or block.
  std::wstring connection() const {
    return L"vrdump_test_" + std::to_wstring(platform::currentProcessId());
  }

  // The log of the run, from ./logs/vrdump/<date>/<pid>.log.
  std::string writerLog(pid_t pid) const {
    // The date folder is not known in advance, so every day folder is searched for <pid>.log; an
    // empty string comes back when there is none.
    const fs::path root = dir_.path() / "logs" / "vrdump";
    if (!fs::exists(root)) return std::string();
    for (const auto& day : fs::directory_iterator(root)) {
      const fs::path file = day.path() / (std::to_string(pid) + ".log");
      if (fs::exists(file)) return test_support::readTextFile(file.string());
    }
    return std::string();
  }

  test_support::TempDir dir_;
  // It is built from `dir_`, so it must stay declared after `dir_`: members are initialized in
  // declaration order.
  test_support::ProductLogging logging_{dir_.path()};
};

TEST_P(VrdumpRun, EndsWithItsExitCode) {
  const RunCase& c = GetParam();
  std::unique_ptr<platform::NamedEvent> event;
  std::unique_ptr<platform::SharedMemory> memory;
  if (c.handOver != HandOver::kNone) {
    // Removes any event left under this name, so `create` makes a fresh, unset one.
    platform::NamedEvent::remove(dumpStartEventName(connection()));
    event = platform::NamedEvent::create(dumpStartEventName(connection()));
    ASSERT_NE(event, nullptr);
    // With kEvent the event stays unset, so the writer waits out its timeout and ends with 1.
    if (c.handOver != HandOver::kEvent) event->set();
  }
  if (c.handOver == HandOver::kSmallBlock || c.handOver == HandOver::kBlockOfNoProcess) {
    // 16 bytes is below `DumpParams::kSize`, so the writer refuses to read the block and exits
    // with 100 + EINVAL.
    const size_t size = c.handOver == HandOver::kSmallBlock ? 16 : DumpParams::kSize;
    platform::SharedMemory::remove(dumpParamsMemoryName(connection()));
    memory = platform::SharedMemory::create(dumpParamsMemoryName(connection()), size);
    ASSERT_NE(memory, nullptr);
    if (c.handOver == HandOver::kBlockOfNoProcess) {
      // Process id 0 makes the attach fail, and `hasEnded` returns false for 0, so only the
      // "Invalid operation" line is logged and the exit code is 4.
      DumpParams params;  // process 0
      params.dumpPath = L"never.dmp";
      writeDumpParams(params, memory->map(true)->data());
    }
  }
  std::vector<std::string> argv{"vrdump"};
  for (const std::string& arg : c.args) {
    argv.push_back(arg == "<conn>" ? platform::wideToUtf8(connection()) : arg);
  }
  // The working folder is the temporary one, so the writer's ./logs and the relative "never.dmp"
  // would both land there.
  auto writer = platform::ChildProcess::start(vrdumpPath(), argv, dir_.path().string());
  ASSERT_NE(writer, nullptr) << vrdumpPath();
  const std::optional<platform::ProcessExit> exit = writer->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->exitCode, c.exitCode);
  const std::string log = writerLog(writer->pid());
  // An empty `logLine` is found at position 0, so that check always passes.
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_.path() / "never.dmp"));
  // A writer that took the hand-over (read the block) removes its names; one
  // that did not leaves them to the crash handler.
  const bool taken = c.handOver == HandOver::kBlockOfNoProcess;
  // Opening the name again shows whether it was removed: only the case that read the block expects
  // it gone.
  if (event != nullptr) {
    EXPECT_EQ(platform::NamedEvent::open(dumpStartEventName(connection())) == nullptr, taken);
  }
  if (memory != nullptr) {
    EXPECT_EQ(platform::SharedMemory::open(dumpParamsMemoryName(connection()), false) == nullptr,
              taken);
  }
}

// Option errors end with 2 or 3, a start event that never fires with 1, and a system error with
// 100 plus its errno. NoArguments has no connection name, so the event cannot be found (ENOENT).
// TimeoutHex shows that "0x10" is accepted as a timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, VrdumpRun,
    testing::Values(
        RunCase{"SecondName", {"A", "B"}, HandOver::kNone, 2, "|ERROR| Invalid parameter: \"B\""},
        RunCase{"InvalidTimeout",
                {"--timeout", "abc", "A"},
                HandOver::kNone,
                3,
                "|ERROR| Invalid timeout value"},
        RunCase{"TimeoutZero", {"--timeout", "0", "<conn>"}, HandOver::kEvent, 1, ""},
        RunCase{"TimeoutHex", {"--timeout", "0x10", "<conn>"}, HandOver::kEvent, 1, ""},
        RunCase{"NoEvent",
                {"--timeout", "0", "<conn>"},
                HandOver::kNone,
                100 + ENOENT,
                "|ERROR| Connect to target process event"},
        RunCase{
            "NoArguments", {}, HandOver::kNone, 100 + ENOENT, "Connect to target process event"},
        RunCase{"NoBlock",
                {"<conn>"},
                HandOver::kSetEvent,
                100 + ENOENT,
                "|ERROR| Get shared memory of target process"},
        RunCase{"SmallBlock",
                {"<conn>"},
                HandOver::kSmallBlock,
                100 + EINVAL,
                "|ERROR| Map shared memory"},
        RunCase{"NoSuchProcess",
                {"<conn>"},
                HandOver::kBlockOfNoProcess,
                4,
                "|ERROR| Invalid operation with process 0"}),
    [](const testing::TestParamInfo<RunCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
