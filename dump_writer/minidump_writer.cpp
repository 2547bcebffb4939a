/*
 * Writes an amd64 minidump of `Content` to a file descriptor, reading the target's memory through
 * a `MemoryReader`. `writeMinidump` first reserves room for the header and stream directory. It
 * then appends each stream through a `FileSink`, collecting (stream type, Location) pairs, and at
 * the end writes the header and directory at offset 0. Stacks go first so that the thread list and
 * memory list can point at them; full memory goes last, because only it may pass 4 GiB. `Bytes`
 * builds each little-endian record in memory. The first write error sticks in the sink and is
 * reported through errno.
 */
#include "dump_writer/minidump_writer.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/text.h"

namespace minidump {
namespace {

// Header: six u32 fields (signature, version, stream count, directory RVA, checksum, timestamp)
// and a u64 of flags, 32 bytes in all.
constexpr size_t kHeaderSize = 32;
// A directory entry is the stream type, size and RVA: three u32.
constexpr size_t kDirectoryEntrySize = 12;
// Per thread: id, suspend count, priority class and priority (16 bytes), the u64 thread area, the
// stack's start, size and RVA (16), and the context's size and RVA (8), which adds up to 48.
constexpr size_t kThreadEntrySize = 48;
// Per module: 24 bytes of base, size, checksum, timestamp and name RVA, 52 of fixed file info, 8
// of CodeView location and 24 of trailing fields, which adds up to 108.
constexpr size_t kModuleEntrySize = 108;
// Memory is read and written in 1 MiB pieces, so a large mapping never needs a buffer of its own
// size.
constexpr size_t kChunk = 1 << 20;

// Little-endian record builder.
class Bytes {
 public:
  Bytes& u8(uint8_t v) {
    data_.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return put(v, 2); }
  Bytes& u32(uint32_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& zeros(size_t n) {
    data_.insert(data_.end(), n, 0);
    return *this;
  }
  Bytes& raw(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), p, p + n);
    return *this;
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  // Lowest byte first: u32(0x01020304) appends 04 03 02 01.
  Bytes& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> data_;
};

// Where a record lies in the file; {0, 0} marks a record that is absent, such as the CodeView
// record of a module without a build id.
struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

// Appends to the file; every record starts 8-aligned and below 4 GiB, as
// 32-bit RVAs require (the full memory alone may go beyond).
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  bool ok() const { return ok_; }
  uint64_t position() const { return position_; }

  // Only the start, after alignment, has to fit in 32 bits; past that the sink fails with EFBIG
  // and the returned Location is empty.
  Location append(const void* data, size_t size) {
    align();
    Location where{static_cast<uint32_t>(size), static_cast<uint32_t>(position_)};
    if (position_ > 0xFFFFFFFFull) {
      fail(EFBIG);
      return {};
    }
    writeAt(position_, data, size);
    position_ += size;
    return where;
  }
  Location append(const Bytes& bytes) { return append(bytes.data().data(), bytes.data().size()); }
  // Continues the previous record without alignment.
  void extend(const void* data, size_t size) {
    writeAt(position_, data, size);
    position_ += size;
  }
  // Offsets are explicit, so the header can be written at 0 after everything else. Partial writes
  // are continued and EINTR is retried. Any other error stops this write and makes every later
  // write do nothing, because the loop checks `ok_`.
  void writeAt(uint64_t offset, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (ok_ && size > 0) {
      const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
        return;
      }
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  // Moves the position on without writing anything; the gap is filled in by the final `writeAt(0,
  // ...)`.
  void reserve(size_t size) { position_ += size; }
  // Only the first error is kept, so `error()` reports the cause rather than a follow-on failure.
  void fail(int error) {
    if (ok_) errno_ = error;
    ok_ = false;
  }
  int error() const { return errno_; }

 private:
  void align() {
    static const uint8_t kZeros[8] = {};
    // At position 45: 45 % 8 = 5, so 3 zero bytes are added to reach 48; at 48 the pad is (8 - 0)
    // % 8 = 0.
    const size_t pad = static_cast<size_t>((8 - position_ % 8) % 8);
    if (pad > 0) extend(kZeros, pad);
  }

  int fd_;
  uint64_t position_ = 0;
  bool ok_ = true;
  int errno_ = 0;
};

void putAt(std::array<uint8_t, kContextAmd64Size>& context, size_t offset, uint64_t value,
           int width) {
  for (int i = 0; i < width; ++i) context[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> utf16Bytes(const std::wstring& text) {
  const std::string bytes = platform::wideToUtf16Bytes(text, false);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// MINIDUMP_STRING: byte length, UTF-16 text, NUL.
Location appendString(FileSink& sink, const std::wstring& text) {
  const std::vector<uint8_t> units = utf16Bytes(text);
  Bytes bytes;
  bytes.u32(static_cast<uint32_t>(units.size())).raw(units.data(), units.size()).u16(0);
  return sink.append(bytes);
}

// The readable part of a range, read whole into memory (stacks).
std::vector<uint8_t> readRange(MemoryReader& memory, const MemoryRange& range) {
  std::vector<uint8_t> bytes(static_cast<size_t>(range.size));
  bytes.resize(memory.read(range.start, bytes.data(), bytes.size()));
  return bytes;
}

// The address a stack's bytes came from, paired with where they landed in the file.
struct WrittenMemory {
  uint64_t start;
  Location location;
};

// The first `threads.size()` entries match the threads by index, and `writeThreadList` relies on
// that through `stacks[i]`; the interrupted stacks that follow appear only in the memory list.
std::vector<WrittenMemory> writeStacks(FileSink& sink, const Content& content,
                                       MemoryReader& memory) {
  // The threads' stacks in their order, then the interrupted ones.
  std::vector<WrittenMemory> stacks;
  for (const Thread& thread : content.threads) {
    const std::vector<uint8_t> bytes = readRange(memory, thread.stack);
    stacks.push_back({thread.stack.start, sink.append(bytes.data(), bytes.size())});
  }
  for (const Thread& thread : content.threads) {
    if (thread.interruptedStack.size == 0) continue;
    const std::vector<uint8_t> bytes = readRange(memory, thread.interruptedStack);
    stacks.push_back({thread.interruptedStack.start, sink.append(bytes.data(), bytes.size())});
  }
  return stacks;
}

Location writeThreadList(FileSink& sink, const Content& content,
                         const std::vector<WrittenMemory>& stacks) {
  // Contexts are appended first, so their RVAs are known when the list is built.
  std::vector<Location> contexts;
  for (const Thread& thread : content.threads) {
    const auto context = contextAmd64(thread.registers);
    contexts.push_back(sink.append(context.data(), context.size()));
  }
  Bytes list;
  list.u32(static_cast<uint32_t>(content.threads.size()));
  for (size_t i = 0; i < content.threads.size(); ++i) {
    const Thread& thread = content.threads[i];
    // Suspend count, priority class and priority are written as 0.
    list.u32(thread.id).u32(0).u32(0).u32(0).u64(thread.threadArea);
    list.u64(stacks[i].start).u32(stacks[i].location.size).u32(stacks[i].location.rva);
    list.u32(contexts[i].size).u32(contexts[i].rva);
  }
  return sink.append(list);
}

Location writeModuleList(FileSink& sink, const Content& content) {
  std::vector<Location> names;
  std::vector<Location> codeViews;
  // Names and CodeView records are appended before the list that refers to them by RVA.
  for (const Module& module : content.modules) {
    names.push_back(appendString(sink, module.path));
    Location codeView;
    if (!module.buildId.empty()) {
      Bytes record;
      record.u32(kElfBuildIdSignature).raw(module.buildId.data(), module.buildId.size());
      codeView = sink.append(record);
    }
    codeViews.push_back(codeView);
  }
  Bytes list;
  list.u32(static_cast<uint32_t>(content.modules.size()));
  for (size_t i = 0; i < content.modules.size(); ++i) {
    const Module& module = content.modules[i];
    // Checksum and timestamp are 0.
    list.u64(module.base).u32(module.size).u32(0).u32(0).u32(names[i].rva);
    list.zeros(52);  // VS_FIXEDFILEINFO: no version resource on this system
    list.u32(codeViews[i].size).u32(codeViews[i].rva);
    list.u32(0).u32(0).u64(0).u64(0);
  }
  return sink.append(list);
}

Location writeException(FileSink& sink, const Exception& exception) {
  const auto context = contextAmd64(exception.registers);
  // The context comes first, so the stream can hold its RVA.
  const Location contextLocation = sink.append(context.data(), context.size());
  Bytes stream;
  stream.u32(exception.threadId).u32(0);
  // Exception record: code (the signal), flags (the signal code), a nested-record pointer of 0,
  // the address, 0 parameters and alignment; the 15 parameter slots that follow stay zero.
  stream.u32(exception.code).u32(exception.flags).u64(0).u64(exception.address).u32(0).u32(0);
  stream.zeros(15 * 8);
  stream.u32(contextLocation.size).u32(contextLocation.rva);
  return sink.append(stream);
}

Location writeSystemInfo(FileSink& sink) {
  utsname names{};
  uname(&names);
  unsigned major = 0, minor = 0, build = 0;
  // "6.5.0-14-generic" gives 6, 5 and 0; any field that does not match stays 0.
  std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  const std::string description =
      std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
  const Location csd = appendString(sink, platform::utf8ToWide(description));

  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint32_t vendor[3] = {};
  // Leaf 0 returns the vendor text in ebx, edx, ecx, which is the order stored here.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    vendor[0] = ebx;
    vendor[1] = edx;
    vendor[2] = ecx;
  }
  unsigned version = 0, features = 0, ignored = 0;
  __get_cpuid(1, &version, &ignored, &ignored, &features);
  unsigned amdFeatures = 0;
  __get_cpuid(0x80000001, &ignored, &amdFeatures, &ignored, &ignored);
  unsigned family = (version >> 8) & 0xF;
  unsigned model = (version >> 4) & 0xF;
  if (family == 0xF) family += (version >> 20) & 0xFF;
  if (family >= 6) model += ((version >> 16) & 0xF) << 4;
  const long processors = sysconf(_SC_NPROCESSORS_CONF);

  Bytes info;
  info.u16(kArchitectureAmd64).u16(static_cast<uint16_t>(family));
  info.u16(static_cast<uint16_t>((model << 8) | (version & 0xF)));
  // The processor count must fit in a byte, so it is clamped to 1..255.
  info.u8(static_cast<uint8_t>(processors > 255 ? 255 : (processors < 1 ? 1 : processors)));
  info.u8(1);  // a workstation
  info.u32(major).u32(minor).u32(build).u32(kPlatformLinux).u32(csd.rva);
  info.u16(0).u16(0);
  info.u32(vendor[0]).u32(vendor[1]).u32(vendor[2]).u32(version).u32(features).u32(amdFeatures);
  return sink.append(info);
}

// 24 is the record's size (six u32); flag 1 marks the process id as the only valid field.
Location writeMiscInfo(FileSink& sink, uint32_t processId) {
  Bytes info;
  info.u32(24).u32(1 /* MINIDUMP_MISC1_PROCESS_ID */).u32(processId).u32(0).u32(0).u32(0);
  return sink.append(info);
}

Location writeMemoryList(FileSink& sink, const std::vector<WrittenMemory>& stacks) {
  Bytes list;
  uint32_t count = 0;
  // Stacks that could not be read (size 0) are neither counted nor listed, so the count matches
  // the entries.
  for (const WrittenMemory& stack : stacks) count += stack.location.size > 0 ? 1 : 0;
  list.u32(count);
  for (const WrittenMemory& stack : stacks) {
    if (stack.location.size == 0) continue;
    list.u64(stack.start).u32(stack.location.size).u32(stack.location.rva);
  }
  return sink.append(list);
}

// The readable part of each range, found by reading it: a range ends at
// its first page that cannot be read (a file mapping beyond the file's end
// is unreadable from there on; so is everything once the process is gone).
std::vector<MemoryRange> readableParts(const std::vector<MemoryRange>& ranges,
                                       MemoryReader& memory) {
  std::vector<MemoryRange> parts;
  std::vector<uint8_t> buffer(kChunk);
  for (const MemoryRange& range : ranges) {
    uint64_t at = range.start;
    const uint64_t end = range.start + range.size;
    while (at < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
      const size_t got = memory.read(at, buffer.data(), want);
      if (got > 0) {
        if (!parts.empty() && parts.back().start + parts.back().size == at) {
          parts.back().size += got;
        } else {
          parts.push_back({at, got});
        }
      }
      // A short read ends this range, but the following ranges are still tried.
      if (got < want) break;
      at += got;
    }
  }
  return parts;
}

Location writeMemory64List(FileSink& sink, const std::vector<MemoryRange>& ranges,
                           MemoryReader& memory) {
  // The parts are fixed on this first pass, because the descriptors must be written before the
  // data.
  const std::vector<MemoryRange> parts = readableParts(ranges, memory);
  Bytes head;
  head.u64(parts.size());
  // Layout: u64 count, u64 base RVA, then 16 bytes per part; the data follows with no padding, in
  // part order. With 3 parts that is 16 + 48 = 64 bytes, so the data starts at rva + 64.
  const size_t headSize = 16 + 16 * parts.size();
  Bytes descriptors;
  for (const MemoryRange& part : parts) descriptors.u64(part.start).u64(part.size);
  // The data follows the descriptors directly.
  const Location location = sink.append(head);
  // After the head the position is rva + 8, so this equals rva + 16 + 16 per part, the end of the
  // descriptor list.
  const uint64_t baseRva = sink.position() + 8 + descriptors.data().size();
  Bytes base;
  base.u64(baseRva);
  sink.extend(base.data().data(), 8);
  sink.extend(descriptors.data().data(), descriptors.data().size());
  std::vector<uint8_t> buffer(kChunk);
  for (const MemoryRange& part : parts) {
    for (uint64_t at = part.start; at < part.start + part.size && sink.ok();) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kChunk, part.start + part.size - at));
      const size_t got = memory.read(at, buffer.data(), want);
      // A short read from a process that is gone fails the sink with ESRCH, because the rest of
      // the dump could not be trusted.
      if (got < want && memory.gone()) {
        sink.fail(ESRCH);
        break;
      }
      // Pages that turned unreadable since the first pass read as zeros.
      if (got < want) std::memset(buffer.data() + got, 0, want - got);
      sink.extend(buffer.data(), want);
      at += want;
    }
  }
  // The stream's size covers the count, base and descriptors only, not the data.
  return {static_cast<uint32_t>(headSize), location.rva};
}

}  // namespace

std::array<uint8_t, kContextAmd64Size> contextAmd64(const Registers& r) {
  std::array<uint8_t, kContextAmd64Size> c{};
  // Bit 0x8 is set only when floating-point registers are present.
  uint32_t flags = kContextAmd64Full & ~0x8u;
  if (r.floatingPoint) flags |= 0x8;
  putAt(c, 0x30, flags, 4);
  // Offset 24 of the FXSAVE area holds MXCSR; the context keeps its own copy at 0x34.
  if (r.floatingPoint) std::memcpy(c.data() + 0x34, r.floatingPoint->data() + 24, 4);  // MXCSR
  putAt(c, 0x38, r.cs, 2);
  putAt(c, 0x3A, r.ds, 2);
  putAt(c, 0x3C, r.es, 2);
  putAt(c, 0x3E, r.fs, 2);
  putAt(c, 0x40, r.gs, 2);
  putAt(c, 0x42, r.ss, 2);
  putAt(c, 0x44, r.eflags, 4);
  // Rax through R15 and then Rip fill 17 slots of 8 bytes from 0x78, so Rip lands at 0xF8.
  const uint64_t integers[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                               r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (size_t i = 0; i < sizeof integers / sizeof integers[0]; ++i) {
    putAt(c, 0x78 + 8 * i, integers[i], 8);
  }
  // The 512-byte FXSAVE area goes in whole at 0x100.
  if (r.floatingPoint) std::memcpy(c.data() + 0x100, r.floatingPoint->data(), 512);
  return c;
}

bool writeMinidump(int fd, const Content& content, MemoryReader& memory) {
  std::vector<std::pair<uint32_t, Location>> directory;
  FileSink sink(fd);
  // The 5 streams always present are the thread list, module list, system info, misc info and one
  // of the two memory lists. This count must equal the final `directory.size()`, or the directory
  // would not fit the reserved space: with all 8 streams, 32 + 96 = 128 bytes are reserved.
  const size_t streams = 5 + (content.exception ? 1 : 0) + (content.comment.empty() ? 0 : 1) +
                         (content.linuxMaps.empty() ? 0 : 1);
  sink.reserve(kHeaderSize + kDirectoryEntrySize * streams);

  const std::vector<WrittenMemory> stacks = writeStacks(sink, content, memory);
  directory.push_back({kThreadListStream, writeThreadList(sink, content, stacks)});
  directory.push_back({kModuleListStream, writeModuleList(sink, content)});
  if (content.exception) {
    directory.push_back({kExceptionStream, writeException(sink, *content.exception)});
  }
  directory.push_back({kSystemInfoStream, writeSystemInfo(sink)});
  directory.push_back({kMiscInfoStream, writeMiscInfo(sink, content.processId)});
  if (!content.comment.empty()) {
    const std::vector<uint8_t> text = utf16Bytes(content.comment);
    directory.push_back({kCommentStreamW, sink.append(text.data(), text.size())});
  }
  if (!content.linuxMaps.empty()) {
    directory.push_back(
        {kLinuxMapsStream, sink.append(content.linuxMaps.data(), content.linuxMaps.size())});
  }
  // The full memory comes last: it is the only part of the file that may pass 4 GiB.
  if (content.fullMemory) {
    directory.push_back({kMemory64ListStream, writeMemory64List(sink, content.memory, memory)});
  } else {
    directory.push_back({kMemoryListStream, writeMemoryList(sink, stacks)});
  }

  Bytes head;
  head.u32(kSignature).u32(kVersion).u32(static_cast<uint32_t>(directory.size()));
  // The directory RVA is `kHeaderSize` because the directory follows the header directly; the
  // checksum is 0.
  head.u32(kHeaderSize).u32(0).u32(static_cast<uint32_t>(std::time(nullptr)));
  // 2 is the full-memory dump type; 0 is a plain dump.
  head.u64(content.fullMemory ? 2 : 0);
  for (const auto& [type, location] : directory)
    head.u32(type).u32(location.size).u32(location.rva);
  sink.writeAt(0, head.data().data(), head.data().size());
  // Stack reads shrink quietly when memory is gone, so a process lost at any point still fails the
  // whole dump here.
  if (sink.ok() && memory.gone()) sink.fail(ESRCH);
  if (!sink.ok()) {
    // The caller finds the sink's first error in errno.
    errno = sink.error();
    return false;
  }
  return true;
}

}  // namespace minidump
