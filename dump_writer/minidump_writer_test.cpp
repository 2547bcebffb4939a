/*
 * Checks that writeMinidump lays out a dump that both MinidumpFile and the external obj2yaml
 * parser accept. FakeMemory stands in for the process's memory as byte blocks with unreadable gaps
 * between them. SetUp fills a Content with one thread, two modules, an exception, a comment and a
 * maps text; each test may change it, then calls write(), which runs the writer into a temporary
 * file and parses the result. Fields are checked at fixed offsets from each stream's rva. The last
 * test makes the memory vanish partway through and expects failure with ESRCH.
 */
#include "dump_writer/minidump_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "dump_writer/testing/minidump_reader.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace minidump {
namespace {

using minidump_testing::MinidumpFile;

// Memory made of blocks; everything between them is unreadable.
class FakeMemory : public MemoryReader {
 public:
  void put(uint64_t start, std::string bytes) { blocks_[start] = std::move(bytes); }
  // The memory is gone (its process ended) after `reads` more reads.
  void goneAfter(int reads) { readsLeft_ = reads; }
  bool gone() override { return readsLeft_ == 0; }
  // Only the block holding `address` answers, and only up to that block's end. For example, a read
  // of 0x100 bytes at 0x10000 against a 0x80-byte block returns 0x80. An address in a gap returns
  // 0, and it still counts against the countdown.
  size_t read(uint64_t address, void* buffer, size_t size) override {
    if (readsLeft_ == 0) return 0;
    if (readsLeft_ > 0) --readsLeft_;
    for (const auto& [start, bytes] : blocks_) {
      if (address < start || address >= start + bytes.size()) continue;
      const size_t n = std::min<size_t>(size, start + bytes.size() - address);
      std::memcpy(buffer, bytes.data() + (address - start), n);
      return n;
    }
    return 0;
  }

 private:
  std::map<uint64_t, std::string> blocks_;
  // A positive value counts the reads left; at 0 every read returns 0 and gone() turns true.
  int readsLeft_ = -1;  // -1: never gone
};

// Byte i is seed + i, wrapping within char, so bytes copied from the wrong offset fail the
// comparison.
std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i);
  return bytes;
}

class MinidumpWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The gap from 0x10080 to 0x11FFF is unreadable, so the 0x100-byte stack set below can only be
    // read for 0x80 bytes.
    memory_.put(0x10000, pattern(0x80, 'a'));  // the stack; reading stops after it
    memory_.put(0x12000, pattern(0x1000, 'k'));

    Thread thread;
    thread.id = 101;
    thread.registers.rip = 0x1111;
    thread.registers.rsp = 0x10010;
    thread.registers.rbp = 0x10020;
    thread.registers.cs = 0x33;
    std::array<uint8_t, 512> fp{};
    // FXSAVE keeps MXCSR at offset 24, little-endian; the dump places the image at context +
    // 0x100, which the checks below rely on.
    fp[24] = 0x80;  // MXCSR 0x1F80
    fp[25] = 0x1F;
    fp[160] = 0xAB;  // XMM0
    thread.registers.floatingPoint = fp;
    thread.stack = {0x10000, 0x100};
    thread.threadArea = 0x7000;
    content_.threads.push_back(thread);

    // The Cyrillic path checks the UTF-16 module name; the second module's empty build id must
    // give a zero-size code view record.
    content_.modules.push_back(
        {0x400000, 0x2000, L"/opt/x/\u043F\u0440\u043E\u0433", {1, 2, 3, 4}});
    content_.modules.push_back({0x500000, 0x1000, L"/opt/x/noid", {}});

    Exception exception;
    exception.threadId = 101;
    exception.code = 11;
    exception.flags = 1;
    exception.address = 0;
    exception.registers.rip = 0x2222;
    content_.exception = exception;
    content_.processId = 4312;
    content_.comment = L"build 7, x";
    content_.linuxMaps = "00010000-00011000 rw-p 00000000 00:00 0 [stack]\n";
  }

  // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a failed
  // write still yields a file that the caller's valid() check rejects.
  MinidumpFile write() {
    const std::string path = dir_.file("out.dmp");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(writeMinidump(fd, content_, memory_));
    close(fd);
    return MinidumpFile(test_support::readFile(path));
  }

  // A parser of its own reads the file.
  std::string obj2yaml() {
    std::string output;
    // The path is single-quoted for the shell, and stderr is merged so that a parse error appears
    // in the failure message.
    FILE* pipe = popen(("obj2yaml '" + dir_.file("out.dmp") + "' 2>&1").c_str(), "r");
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
    return output;
  }

  test_support::TempDir dir_;
  FakeMemory memory_;
  Content content_;
};

TEST_F(MinidumpWriterTest, NormalDumpHoldsThreadsModulesStacks) {
  const MinidumpFile dump = write();
  ASSERT_TRUE(dump.valid());
  EXPECT_EQ(dump.flags(), 0u);
  std::vector<uint32_t> types;
  for (const auto& s : dump.streams()) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{kThreadListStream, kModuleListStream, kExceptionStream,
                                          kSystemInfoStream, kMiscInfoStream, kCommentStreamW,
                                          kLinuxMapsStream, kMemoryListStream}));

  // The list starts with a u32 count, and the one 48-byte thread record begins at +4. Within the
  // record, the TEB is at +16, the stack start at +24, its size at +32, its rva at +36, and the
  // context's size and rva at +40 and +44.
  const uint32_t threads = dump.stream(kThreadListStream)->rva;
  ASSERT_EQ(dump.u32(threads), 1u);
  EXPECT_EQ(dump.u32(threads + 4), 101u);
  EXPECT_EQ(dump.u64(threads + 20), 0x7000u);
  EXPECT_EQ(dump.u64(threads + 28), 0x10000u);
  ASSERT_EQ(dump.u32(threads + 36), 0x80u) << "the stack is cut where reading stops";
  EXPECT_EQ(dump.bytes(dump.u32(threads + 40), 0x80), pattern(0x80, 'a'));
  ASSERT_EQ(dump.u32(threads + 44), kContextAmd64Size);
  const uint32_t context = dump.u32(threads + 48);
  // The CONTEXT_AMD64 offsets checked are: flags 0x30, MXCSR 0x34, cs 0x38, rsp 0x98, rbp 0xA0,
  // rip 0xF8.
  EXPECT_EQ(dump.u32(context + 0x30), 0x0010001Fu);
  EXPECT_EQ(dump.u32(context + 0x34), 0x1F80u);
  EXPECT_EQ(dump.u16(context + 0x38), 0x33u);
  EXPECT_EQ(dump.u64(context + 0x98), 0x10010u);
  EXPECT_EQ(dump.u64(context + 0xA0), 0x10020u);
  EXPECT_EQ(dump.u64(context + 0xF8), 0x1111u);
  EXPECT_EQ(static_cast<uint8_t>(dump.data()[context + 0x100 + 160]), 0xAB);

  const uint32_t modules = dump.stream(kModuleListStream)->rva;
  ASSERT_EQ(dump.u32(modules), 2u);
  // Module records are 108 bytes after the u32 count. Within a record, the name rva is at +20 and
  // the code view size and rva are at +76 and +80, so the second record's size sits at modules + 4
  // + 108 + 76.
  EXPECT_EQ(dump.u64(modules + 4), 0x400000u);
  EXPECT_EQ(dump.u32(modules + 12), 0x2000u);
  EXPECT_EQ(dump.string16(dump.u32(modules + 24)), u"/opt/x/\u043F\u0440\u043E\u0433");
  EXPECT_EQ(dump.bytes(dump.u32(modules + 4 + 80), dump.u32(modules + 4 + 76)),
            std::string("BpEL\x01\x02\x03\x04", 8));
  EXPECT_EQ(dump.u32(modules + 4 + 108 + 76), 0u) << "no build id, no code view record";

  const uint32_t exception = dump.stream(kExceptionStream)->rva;
  // The thread id is at +0, the signal at +8 and si_code at +12; the crash context's rva is at
  // +164.
  EXPECT_EQ(dump.u32(exception), 101u);
  EXPECT_EQ(dump.u32(exception + 8), 11u);
  EXPECT_EQ(dump.u32(exception + 12), 1u);
  EXPECT_EQ(dump.u64(dump.u32(exception + 164) + 0xF8), 0x2222u);

  const uint32_t system = dump.stream(kSystemInfoStream)->rva;
  EXPECT_EQ(dump.u16(system), kArchitectureAmd64);
  EXPECT_EQ(dump.u32(system + 20), kPlatformLinux);
  EXPECT_EQ(dump.u32(dump.stream(kMiscInfoStream)->rva + 8), 4312u);
  EXPECT_EQ(dump.streamBytes(kCommentStreamW), minidump_testing::utf16Bytes(u"build 7, x"));
  EXPECT_EQ(dump.streamBytes(kLinuxMapsStream), content_.linuxMaps);

  const uint32_t list = dump.stream(kMemoryListStream)->rva;
  ASSERT_EQ(dump.u32(list), 1u);
  EXPECT_EQ(dump.u64(list + 4), 0x10000u);
  EXPECT_EQ(dump.u32(list + 12), 0x80u);
  // The memory list entry points at the same bytes as the thread's stack rather than at a second
  // copy.
  EXPECT_EQ(dump.u32(list + 16), dump.u32(threads + 40)) << "the stack is stored once";

  const std::string yaml = obj2yaml();
  EXPECT_NE(yaml.find("Platform ID:     Linux"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("Type:            MemoryList"), std::string::npos) << yaml;
}

TEST_F(MinidumpWriterTest, FullDumpHoldsEveryReadablePartLast) {
  content_.fullMemory = true;
  // The first range stops being readable after 0x80 bytes.
  content_.memory = {{0x10000, 0x1000}, {0x12000, 0x1000}};
  content_.comment.clear();
  const MinidumpFile dump = write();
  ASSERT_TRUE(dump.valid());
  // Header flag 2 marks a full-memory dump, replacing the stack-only memory list.
  EXPECT_EQ(dump.flags(), 2u);
  EXPECT_FALSE(dump.stream(kMemoryListStream).has_value());
  EXPECT_FALSE(dump.stream(kCommentStreamW).has_value()) << "no info, no comment";
  const auto list = dump.stream(kMemory64ListStream);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(dump.u64(list->rva), 2u);
  // The Memory64List holds a u64 count and a u64 base rva, then one 16-byte (start, size) pair for
  // each range. The data of all ranges follows back to back from base.
  EXPECT_EQ(list->size, 16u + 2 * 16u);
  const uint64_t base = dump.u64(list->rva + 8);
  EXPECT_EQ(dump.u64(list->rva + 16), 0x10000u);
  // The first range shrinks to 0x80 because FakeMemory's block ends there, so the second range's
  // data starts at base + 0x80.
  EXPECT_EQ(dump.u64(list->rva + 24), 0x80u);
  EXPECT_EQ(dump.u64(list->rva + 32), 0x12000u);
  EXPECT_EQ(dump.u64(list->rva + 40), 0x1000u);
  EXPECT_EQ(dump.bytes(base, 0x80), pattern(0x80, 'a'));
  EXPECT_EQ(dump.bytes(base + 0x80, 0x1000), pattern(0x1000, 'k'));
  EXPECT_EQ(base + 0x1080, dump.data().size()) << "the memory ends the file";

  const std::string yaml = obj2yaml();
  EXPECT_NE(yaml.find("Type:            Memory64List"), std::string::npos) << yaml;
}

// Memory that goes away in the middle of the dump (the process was
// killed): the writer says so and stops, instead of writing the rest of the
// full memory as zeros; gone after the last read, the dump is not whole
// either.
TEST_F(MinidumpWriterTest, MemoryGoneBeforeTheEndIsNoDump) {
  content_.fullMemory = true;
  // 16 << 20 is 16 MiB, read 1 MiB at a time according to the count below.
  const std::string large(16 << 20, 'm');
  memory_.put(0x1000000, large);
  content_.memory = {{0x1000000, large.size()}};
  const std::string path = dir_.file("out.dmp");
  // The stack and the first pass over the 16 MiB take 17 reads (1 MiB
  // each), the data 16 more: gone after the first MiB of data, or after the
  // last read.
  for (const int reads : {17 + 1, 17 + 16}) {
    SCOPED_TRACE(reads);
    memory_.goneAfter(reads);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Cleared so that the ESRCH checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(writeMinidump(fd, content_, memory_));
    EXPECT_EQ(errno, ESRCH);
    // After 18 reads only the first MiB of data was read, so a file under 2 MiB shows the writer
    // stopped instead of padding the other 15 MiB.
    if (reads == 17 + 1) {
      EXPECT_LT(lseek(fd, 0, SEEK_END), static_cast<off_t>(2 << 20))
          << "the rest is not written as zeros";
    }
    close(fd);
  }
}

}  // namespace
}  // namespace minidump
