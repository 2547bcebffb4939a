/*
 * Tests the crashed-process reader in two layers. The parsers (maps and smaps text, pagemap
 * entries, stack ranges, signal frames) get hand-built input. The live tests start a child with
 * platform::ChildProcess, attach to it, and read its threads, modules, touched pages and state. A
 * live test waits until the child sleeps before attaching, so its libraries are already loaded.
 * Each CrashedProcess sits in its own scope, so its destructor detaches before the test looks at
 * the child again.
 */
#include "dump_writer/crashed_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace {

// The third line has only a blank after the inode and must give an empty path; the first two keep
// the space inside their path, and the fourth loses the kernel's " (deleted)" suffix.
TEST(ParseMaps, ReadsRangesPermissionsOffsetsAndPaths) {
  const std::vector<Mapping> maps = parseMaps(
      "55d0c0a00000-55d0c0a02000 r--p 00000000 08:01 1234  /usr/bin/my prog\n"
      "55d0c0a02000-55d0c0a05000 r-xp 00002000 08:01 1234  /usr/bin/my prog\n"
      "7f0000000000-7f0000001000 ---p 00000000 00:00 0 \n"
      "7f0000001000-7f0000002000 rw-s 00000000 00:05 77 /dev/shm/x (deleted)\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0                          [stack]\n");
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
  EXPECT_EQ(maps[0].end, 0x55d0c0a02000u);
  EXPECT_TRUE(maps[0].readable);
  EXPECT_EQ(maps[0].inode, 1234u);
  EXPECT_EQ(maps[0].path, "/usr/bin/my prog");
  EXPECT_EQ(maps[1].offset, 0x2000u);
  EXPECT_FALSE(maps[2].readable);
  EXPECT_EQ(maps[2].path, "");
  EXPECT_EQ(maps[3].path, "/dev/shm/x");
  EXPECT_EQ(maps[4].path, "[stack]");
}

// usedKb is Rss plus Swap (4 + 4 = 8 for the first mapping), the "nr" VmFlag sets noReserve, and
// smaps entries reach mappings by their start address.
TEST(ParseMaps, TakesUseAndReservationFromSmaps) {
  std::vector<Mapping> maps = parseMaps(
      "1000-3000 rw-p 00000000 00:00 0 \n"
      "3000-5000 rw-p 00000000 00:00 0 \n"
      "9000-a000 r--p 00000000 00:00 0 [vvar]\n");
  applySmaps(
      "1000-3000 rw-p 00000000 00:00 0 \n"
      "Size:                  8 kB\n"
      "Rss:                   4 kB\n"
      "Swap:                  4 kB\n"
      "VmFlags: rd wr mr mw me ac \n"
      "3000-5000 rw-p 00000000 00:00 0 \n"
      "Rss:                   0 kB\n"
      "VmFlags: rd wr mr mw me nr\n",
      maps);
  EXPECT_EQ(maps[0].usedKb, 8u);
  EXPECT_FALSE(maps[0].noReserve);
  EXPECT_EQ(maps[1].usedKb, 0u);
  EXPECT_TRUE(maps[1].noReserve);
  EXPECT_EQ(maps[2].usedKb, 0u) << "a mapping smaps does not list keeps no figures";
}

struct StackCase {
  const char* name;
  uint64_t sp;
  uint64_t limit;
  minidump::MemoryRange expected;
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

class StackRange : public testing::TestWithParam<StackCase> {};

TEST_P(StackRange, RunsFromBelowTheSpToTheMappingsEnd) {
  // Only the guard mapping is unreadable; the stack's end, 0x120000, bounds every range found.
  const std::vector<Mapping> maps = {
      {0x100000, 0x101000, false, 0, 0, ""},  // a guard page
      {0x101000, 0x120000, true, 0, 0, ""},   // the stack
      {0x400000, 0x401000, true, 0, 0, "[heap]"},
  };
  const minidump::MemoryRange range = stackRange(GetParam().sp, maps, GetParam().limit);
  EXPECT_EQ(range.start, GetParam().expected.start);
  EXPECT_EQ(range.size, GetParam().expected.size);
}

// Inside: start is sp − 128 for the red zone, and size is 0x120000 − 0x10FF80 = 0x10080.
// NearTheBottom: sp − 128 falls below 0x101000, so start is held at the mapping's start.
// InTheGuard and BelowTheGuard (4 KiB under the guard) both take the stack above. FarBelow (64 KiB
// under) and Nowhere find nothing. Limited caps size at 0x1000 without moving start.
INSTANTIATE_TEST_SUITE_P(
    Table, StackRange,
    testing::Values(StackCase{"Inside", 0x110000, 16u << 20, {0x110000 - 128, 0x10080}},
                    StackCase{"NearTheBottom", 0x101010, 16u << 20, {0x101000, 0x1F000}},
                    StackCase{"InTheGuard", 0x100FF8, 16u << 20, {0x101000, 0x1F000}},
                    StackCase{"BelowTheGuard", 0x0FF000, 16u << 20, {0x101000, 0x1F000}},
                    StackCase{"FarBelow", 0x0F0000, 16u << 20, {0, 0}},
                    StackCase{"Nowhere", 0x300000, 16u << 20, {0, 0}},
                    StackCase{"Limited", 0x110000, 0x1000, {0x110000 - 128, 0x1000}}));

// The state letter follows the ")" that closes the command name; the last ")" is taken because the
// name itself may contain one. Gives '?' when the text is empty or too short.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Waits (boundedly) until the child has loaded and sleeps.
bool waitUntilAsleep(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (processState(pid) == 'S') return true;
    usleep(10000);
  }
  return false;
}

// A handler's stack as the kernel leaves it: a signal frame (ucontext_t)
// at `frameAt`, whose uc_stack names the alternate stack [altStart, end)
// and whose saved stack pointer is `sp`.
struct InterruptedCase {
  uint64_t altStart;  // 0: no frame at all
  uint64_t sp;
  std::optional<uint64_t> expected;
};

class InterruptedStack : public testing::TestWithParam<InterruptedCase> {};

TEST_P(InterruptedStack, IsFoundByTheFramesAlternateStack) {
  constexpr uint64_t kStart = 0x7f0000010000;  // the bytes begin here
  constexpr size_t kSize = 0x2000;
  // Filled with 0xAB so that bytes outside the planted frame do not read as zeros.
  std::vector<uint8_t> bytes(kSize, 0xAB);
  const size_t frameAt = 0x1800;
  if (GetParam().altStart != 0) {
    ucontext_t frame{};
    frame.uc_stack.ss_sp = reinterpret_cast<void*>(GetParam().altStart);
    // Sized so the alternate stack ends at kStart + kSize, the end of the stack's mapping.
    frame.uc_stack.ss_size = kStart + kSize - GetParam().altStart;
    frame.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(GetParam().sp);
    // Only the fields before uc_sigmask are planted, including uc_stack and the saved registers;
    // the rest stays 0xAB.
    std::memcpy(bytes.data() + frameAt, &frame, offsetof(ucontext_t, uc_sigmask));
  }
  EXPECT_EQ(interruptedStackPointer(bytes, kStart), GetParam().expected);
}

// The frame sits at kStart + 0x1800 = 0x7f0000011800. In the second row, sp 0x7f0000009000 lies
// inside [0x7f0000008000, 0x7f0000012000). In the third, the named stack starts at 0x7f0000011900,
// above the frame, so the frame is not on it.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptedStack,
    testing::Values(
        // The handler interrupted code on the thread's own stack.
        InterruptedCase{0x7f0000008000, 0x7ffc00001000, 0x7ffc00001000},
        // ... on the alternate stack itself: nothing more to take.
        InterruptedCase{0x7f0000008000, 0x7f0000009000, std::nullopt},
        // An alternate stack that does not reach the frame: not a frame.
        InterruptedCase{0x7f0000011900, 0x7ffc00001000, std::nullopt},
        InterruptedCase{0, 0, std::nullopt}));

TEST(CrashedProcess, StopsReadsAndReleasesALiveProcess) {
  auto child = platform::ChildProcess::start("/bin/sleep", {"sleep", "600"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(waitUntilAsleep(child->pid()));
  {
    std::unique_ptr<CrashedProcess> process = CrashedProcess::attach(child->pid());
    ASSERT_NE(process, nullptr) << errno;
    // 't' is the stat letter for a tracing stop.
    EXPECT_EQ(processState(child->pid()), 't') << "stopped under the tracer";
    ASSERT_EQ(process->threads().size(), 1u);
    const minidump::Thread& thread = process->threads()[0];
    EXPECT_EQ(thread.id, static_cast<uint32_t>(child->pid()));
    EXPECT_NE(thread.registers.rip, 0u);
    EXPECT_TRUE(thread.registers.floatingPoint.has_value());
    EXPECT_GT(thread.stack.size, 0u);
    // The stack range includes the red zone below rsp, so it may begin under rsp but never above
    // it.
    EXPECT_LE(thread.stack.start, thread.registers.rsp);

    bool sawProgram = false;
    bool sawLibc = false;
    for (const minidump::Module& module : process->modules()) {
      char magic[4] = {};
      EXPECT_EQ(process->read(module.base, magic, 4), 4u);
      EXPECT_EQ(std::string(magic, 4),
                "\x7f"
                "ELF");
      if (module.path.find(L"sleep") != std::wstring::npos) sawProgram = true;
      if (module.path.find(L"libc.so") != std::wstring::npos) {
        sawLibc = true;
        EXPECT_EQ(module.buildId.size(), 20u) << "a GNU build id";
      }
    }
    EXPECT_TRUE(sawProgram);
    EXPECT_TRUE(sawLibc);
    // Address 0x10 lies in no mapping, so the read fails with EFAULT.
    EXPECT_FALSE(process->readCrash(0x10).has_value());
    EXPECT_EQ(errno, EFAULT);
  }
  // The scope above has ended, so the destructor has detached and the child goes back to sleep.
  EXPECT_TRUE(waitUntilAsleep(child->pid())) << "running on after the detach";
}

// Present (bit 63) and swapped-out (bit 62) pages count; runs of them are
// one range each.
TEST(TouchedRuns, OneRangePerRunOfPresentOrSwappedPages) {
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kSwapped = 1ull << 62;
  // The low bits beside kPresent in the first entry are ignored, and bit 61 alone makes a page
  // neither present nor swapped.
  const std::vector<uint64_t> entries{kPresent | 0x1234, kPresent, 0,       kSwapped, 0,
                                      1ull << 61,        0,        kPresent};
  // Pages 0–1, 3 and 7 are touched, giving runs at 0x10000 (two pages), 0x13000 and 0x17000.
  const std::vector<minidump::MemoryRange> runs = touchedRuns(0x10000, entries, 0x1000);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].start, 0x10000u);
  EXPECT_EQ(runs[0].size, 0x2000u);
  EXPECT_EQ(runs[1].start, 0x13000u);
  EXPECT_EQ(runs[1].size, 0x1000u);
  EXPECT_EQ(runs[2].start, 0x17000u);
  EXPECT_EQ(runs[2].size, 0x1000u);
  EXPECT_TRUE(touchedRuns(0x10000, {0, 0, 1ull << 61}, 0x1000).empty());
}

// A live process maps 64 MiB and writes into one page of it: of that
// mapping, that one page alone is touched.
TEST(CrashedProcess, TouchedPagesAreThoseTheProcessUsed) {
  test_support::TempDir dir;
  // The child writes one byte into page 100 of a new anonymous 64 MiB mapping. It then publishes
  // the mapping's address through a temp file renamed into place, so the reader never sees a
  // half-written number.
  const std::string script =
      "import ctypes, mmap, os, time\n"
      "m = mmap.mmap(-1, 64 << 20)\n"
      "m[100 * 4096 + 7] = 42\n"
      "address = ctypes.addressof(ctypes.c_char.from_buffer(m))\n"
      "open('" +
      dir.file("address.tmp") +
      "', 'w').write(str(address))\n"
      "os.rename('" +
      dir.file("address.tmp") + "', '" + dir.file("address") +
      "')\n"
      "time.sleep(600)\n";
  auto child = platform::ChildProcess::start("/usr/bin/python3", {"python3", "-c", script});
  ASSERT_NE(child, nullptr);
  std::string text;
  // Polls up to 3000 × 10 ms, about thirty seconds; the file appears only after the write into the
  // mapping.
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    text = test_support::readFile(dir.file("address"));
    if (text.empty()) usleep(10000);
  }
  ASSERT_FALSE(text.empty()) << "the child never mapped its memory";
  const uint64_t address = std::stoull(text);
  const uint64_t end = address + (64 << 20);
  std::unique_ptr<CrashedProcess> process = CrashedProcess::attach(child->pid());
  ASSERT_NE(process, nullptr) << errno;
  std::vector<minidump::MemoryRange> inside;
  // The kernel may merge the mapping with its neighbours, so mappings and runs are filtered by
  // overlap with [address, end) rather than matched exactly.
  for (const Mapping& m : process->maps()) {
    if (m.end <= address || m.start >= end) continue;
    for (const minidump::MemoryRange& run : process->touchedPages(m)) {
      if (run.start < end && run.start + run.size > address) inside.push_back(run);
    }
  }
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].start, address + 100 * 4096);
  EXPECT_EQ(inside[0].size, 4096u);
}

// A process killed while it is held (SIGKILL ends a traced process too)
// is gone at once, whatever its reads still give.
TEST(CrashedProcess, AProcessKilledWhileHeldIsGone) {
  auto child = platform::ChildProcess::start("/bin/sleep", {"sleep", "600"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(waitUntilAsleep(child->pid()));
  {
    std::unique_ptr<CrashedProcess> process = CrashedProcess::attach(child->pid());
    ASSERT_NE(process, nullptr) << errno;
    EXPECT_FALSE(process->gone());
    ASSERT_EQ(kill(child->pid(), SIGKILL), 0);
    // gone() turns true right after the kill, with no wait for the child to end.
    EXPECT_TRUE(process->gone());
    EXPECT_TRUE(process->gone()) << "for good";
  }
  const std::optional<platform::ProcessExit> exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(CrashedProcess, AProcessThatDoesNotExistCannotBeAttached) {
  auto child = platform::ChildProcess::start("/bin/true", {"true"});
  ASSERT_NE(child, nullptr);
  // Once wait() has reaped the child, its id names no process, so attaching fails with ESRCH.
  const pid_t gone = child->pid();
  child->wait();
  EXPECT_EQ(CrashedProcess::attach(gone), nullptr);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
