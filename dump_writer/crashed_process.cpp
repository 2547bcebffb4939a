/*
 * Captures a crashed process for a minidump. attach seizes every thread of the target with ptrace
 * and keeps it stopped, taking its registers, then reads /proc maps and smaps and finds each
 * thread's stack, plus the stack a signal interrupted when that stack holds a signal frame on an
 * alternate stack. Later calls read target memory with process_vm_readv, list ELF modules with
 * their build ids, list the touched pages of a mapping, and decode the crash record whose address
 * the crashed process passes. The threads stay stopped for the object's life; the destructor
 * detaches them, handing back any signal they were stopped for.
 */
#include "dump_writer/crashed_process.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/text.h"
#include "platform/unhandled_crash.h"

namespace {

// The 128 bytes below the stack pointer that x86-64 code may use without moving it; a saved stack
// starts that far below.
constexpr uint64_t kRedZone = 128;
// How far below a stack a stack pointer may have run in an overflow.
constexpr uint64_t kOverflowReach = 64 * 1024;
constexpr size_t kMaxNotes = 64 * 1024;

uint64_t pageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Entries starting with a digit are thread ids, which skips "." and "..". A folder that cannot be
// opened, as for a process that is gone, gives an empty list.
std::vector<pid_t> listThreads(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
      tids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The FP state, when read, is the 512-byte FXSAVE layout, copied whole.
minidump::Registers fromPtrace(const user_regs_struct& r, const user_fpregs_struct* fp) {
  minidump::Registers out;
  out.rax = r.rax;
  out.rbx = r.rbx;
  out.rcx = r.rcx;
  out.rdx = r.rdx;
  out.rsi = r.rsi;
  out.rdi = r.rdi;
  out.rbp = r.rbp;
  out.rsp = r.rsp;
  out.r8 = r.r8;
  out.r9 = r.r9;
  out.r10 = r.r10;
  out.r11 = r.r11;
  out.r12 = r.r12;
  out.r13 = r.r13;
  out.r14 = r.r14;
  out.r15 = r.r15;
  out.rip = r.rip;
  out.eflags = static_cast<uint32_t>(r.eflags);
  out.cs = static_cast<uint16_t>(r.cs);
  out.ds = static_cast<uint16_t>(r.ds);
  out.es = static_cast<uint16_t>(r.es);
  out.fs = static_cast<uint16_t>(r.fs);
  out.gs = static_cast<uint16_t>(r.gs);
  out.ss = static_cast<uint16_t>(r.ss);
  if (fp != nullptr) {
    std::array<uint8_t, 512> image{};
    static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE image");
    std::memcpy(image.data(), fp, 512);
    out.floatingPoint = image;
  }
  return out;
}

minidump::Registers fromContext(const mcontext_t& m) {
  const greg_t* g = m.gregs;
  minidump::Registers out;
  out.rax = static_cast<uint64_t>(g[REG_RAX]);
  out.rbx = static_cast<uint64_t>(g[REG_RBX]);
  out.rcx = static_cast<uint64_t>(g[REG_RCX]);
  out.rdx = static_cast<uint64_t>(g[REG_RDX]);
  out.rsi = static_cast<uint64_t>(g[REG_RSI]);
  out.rdi = static_cast<uint64_t>(g[REG_RDI]);
  out.rbp = static_cast<uint64_t>(g[REG_RBP]);
  out.rsp = static_cast<uint64_t>(g[REG_RSP]);
  out.r8 = static_cast<uint64_t>(g[REG_R8]);
  out.r9 = static_cast<uint64_t>(g[REG_R9]);
  out.r10 = static_cast<uint64_t>(g[REG_R10]);
  out.r11 = static_cast<uint64_t>(g[REG_R11]);
  out.r12 = static_cast<uint64_t>(g[REG_R12]);
  out.r13 = static_cast<uint64_t>(g[REG_R13]);
  out.r14 = static_cast<uint64_t>(g[REG_R14]);
  out.r15 = static_cast<uint64_t>(g[REG_R15]);
  out.rip = static_cast<uint64_t>(g[REG_RIP]);
  out.eflags = static_cast<uint32_t>(g[REG_EFL]);
  // cs, gs, fs and (on newer kernels) ss in one word.
  const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out.cs = static_cast<uint16_t>(segments);
  out.gs = static_cast<uint16_t>(segments >> 16);
  out.fs = static_cast<uint16_t>(segments >> 32);
  out.ss = static_cast<uint16_t>(segments >> 48);
  return out;
}

// For these signals a kernel-sent siginfo carries the faulting address in si_addr.
bool isFaultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
}

// Maps shows an unlinked file as its path followed by " (deleted)"; the suffix is cut so the
// module keeps its path. A path that is only the suffix stays as it is.
std::string stripDeleted(std::string path) {
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// Each note is a 12-byte header, the name padded to 4 bytes, then the descriptor padded to 4: for
// name size 4 and descriptor size 20 at offset 0, the descriptor starts at 16 and the next note at
// 36. A note running past the buffer, or sizes that wrap `next` to or below `at`, ends the walk
// with no id.
std::vector<uint8_t> findBuildId(const std::vector<uint8_t>& notes) {
  size_t at = 0;
  auto align4 = [](size_t n) { return (n + 3) & ~static_cast<size_t>(3); };
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const size_t name = at + sizeof header;
    const size_t desc = name + align4(header.n_namesz);
    const size_t next = desc + align4(header.n_descsz);
    if (next > notes.size() || next <= at) break;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes.data() + name, "GNU", 4) == 0) {
      return std::vector<uint8_t>(notes.begin() + desc, notes.begin() + desc + header.n_descsz);
    }
    at = next;
  }
  return {};
}

}  // namespace

// Fields: start-end, permissions, offset, device (skipped by %*s), inode, then an optional path
// whose position %n records. Lines with fewer than five fields are skipped; an anonymous mapping
// gets an empty path because %n lands at the line's end.
std::vector<Mapping> parseMaps(const std::string& text) {
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping m;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset,
                    &inode, &pathAt) < 5) {
      continue;
    }
    m.start = start;
    m.end = end;
    m.readable = perms[0] == 'r';
    m.offset = offset;
    m.inode = inode;
    if (pathAt > 0 && static_cast<size_t>(pathAt) <= line.size())
      m.path = stripDeleted(line.substr(pathAt));
    maps.push_back(std::move(m));
  }
  return maps;
}

// Adds each mapping's resident and swapped kilobytes and its nr (no-reserve) flag. A block header
// is matched to a mapping by start address with an index that only moves forward, so both lists
// must be in ascending start order; lines of an unmatched block are ignored. "SwapPss:" fails the
// "Swap:" pattern and is not counted.
void applySmaps(const std::string& smapsText, std::vector<Mapping>& maps) {
  std::istringstream lines(smapsText);
  std::string line;
  Mapping* current = nullptr;
  size_t next = 0;
  while (std::getline(lines, line)) {
    unsigned long long start = 0, end = 0;
    unsigned long long kb = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%llx%c%llx ", &start, &dash, &end) == 3 && dash == '-') {
      current = nullptr;
      while (next < maps.size() && maps[next].start < start) ++next;
      if (next < maps.size() && maps[next].start == start) current = &maps[next];
    } else if (current == nullptr) {
      continue;
    } else if (std::sscanf(line.c_str(), "Rss: %llu kB", &kb) == 1 ||
               std::sscanf(line.c_str(), "Swap: %llu kB", &kb) == 1) {
      current->usedKb += kb;
    } else if (line.compare(0, 8, "VmFlags:") == 0) {
      // The appended space lets a last flag "nr" still match " nr ".
      current->noReserve = (line + " ").find(" nr ") != std::string::npos;
    }
  }
}

// Entries are one per page from `start`; a page counts when present in memory or swapped out (bits
// 63 and 62), and neighbours join. With start 0x1000, 4096-byte pages and entries present, absent,
// present, present, the runs are {0x1000, 4096} and {0x3000, 8192}.
std::vector<minidump::MemoryRange> touchedRuns(uint64_t start, const std::vector<uint64_t>& entries,
                                               uint64_t pageSize) {
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kSwapped = 1ull << 62;
  std::vector<minidump::MemoryRange> runs;
  for (size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i] & (kPresent | kSwapped)) == 0) continue;
    const uint64_t at = start + i * pageSize;
    if (!runs.empty() && runs.back().start + runs.back().size == at) {
      runs.back().size += pageSize;
    } else {
      runs.push_back({at, pageSize});
    }
  }
  return runs;
}

// The range runs from 128 bytes below sp, not below its mapping's start, to that mapping's end, at
// most `limit` bytes. An sp outside any readable mapping, as after running into a guard page,
// takes the first readable mapping in map order beginning within 64 KiB above it, and the range
// then starts at that mapping's start. With neither, the range is empty.
minidump::MemoryRange stackRange(uint64_t sp, const std::vector<Mapping>& maps, uint64_t limit) {
  const Mapping* stack = nullptr;
  for (const Mapping& m : maps) {
    if (m.start <= sp && sp < m.end) stack = &m;
  }
  uint64_t low = sp >= kRedZone ? sp - kRedZone : 0;
  if (stack == nullptr || !stack->readable) {
    stack = nullptr;
    for (const Mapping& m : maps) {
      if (m.readable && m.start > sp && m.start - sp <= kOverflowReach) {
        stack = &m;
        break;
      }
    }
    if (stack == nullptr) return {};
  }
  low = std::max(low, stack->start);
  return {low, std::min(stack->end - low, limit)};
}

// Looks in a stack read from `start` for a ucontext_t left by a handler on an alternate stack,
// scanning down in 8-byte steps from the highest place where a context up to its saved rsp fits.
// The first candidate whose uc_stack ends exactly at the end of the bytes read, and begins at or
// below the candidate, wins. A saved sp inside that alternate stack gives nothing.
std::optional<uint64_t> interruptedStackPointer(const std::vector<uint8_t>& bytes,
                                                uint64_t start) {
  // A ucontext_t: uc_flags, uc_link, uc_stack (ss_sp, ss_flags, ss_size),
  // then the registers (sigcontext: r8 to r15, rdi, rsi, rbp, rbx, rdx,
  // rax, rcx, rsp, ...).
  constexpr size_t kStackPointer = offsetof(ucontext_t, uc_stack.ss_sp);
  constexpr size_t kStackSize = offsetof(ucontext_t, uc_stack.ss_size);
  constexpr size_t kInterruptedSp = offsetof(ucontext_t, uc_mcontext.gregs) + REG_RSP * 8;
  const uint64_t end = start + bytes.size();
  auto word = [&](size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  };
  if (bytes.size() < kInterruptedSp + 8) return std::nullopt;
  for (size_t at = (bytes.size() - kInterruptedSp - 8) & ~size_t{7};; at -= 8) {
    const uint64_t altStart = word(at + kStackPointer);
    const uint64_t altSize = word(at + kStackSize);
    if (altSize != 0 && altStart + altSize == end && altStart <= start + at) {
      const uint64_t sp = word(at + kInterruptedSp);
      if (sp >= altStart && sp < end) return std::nullopt;
      return sp;
    }
    if (at == 0) return std::nullopt;
  }
}

// On a failure after construction the unique_ptr's destructor detaches any thread already seized.
// Each stack's bytes are cut to what could be read before the search for an interrupted stack.
std::unique_ptr<CrashedProcess> CrashedProcess::attach(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return nullptr;
  }
  std::unique_ptr<CrashedProcess> process(new CrashedProcess(pid));
  if (!process->stopThreads() || !process->readMaps()) return nullptr;
  for (minidump::Thread& thread : process->threads_) {
    thread.stack = stackRange(thread.registers.rsp, process->maps_);
    std::vector<uint8_t> bytes(static_cast<size_t>(thread.stack.size));
    bytes.resize(process->read(thread.stack.start, bytes.data(), bytes.size()));
    if (const std::optional<uint64_t> sp = interruptedStackPointer(bytes, thread.stack.start)) {
      thread.interruptedStack = stackRange(*sp, process->maps_);
    }
  }
  return process;
}

// False when a seize fails for a reason other than the thread ending, or when no thread got
// stopped (ESRCH).
bool CrashedProcess::stopThreads() {
  std::set<pid_t> seen;
  // Threads may start while others are being stopped: list again until no
  // new one shows up.
  for (bool added = true; added;) {
    added = false;
    for (pid_t tid : listThreads(pid_)) {
      if (!seen.insert(tid).second) continue;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        if (errno == ESRCH) continue;  // it ended meanwhile
        return false;
      }
      tracees_.push_back({tid, 0});
      added = true;
      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int status = 0;
      pid_t rc;
      do {
        // __WALL lets waitpid report threads other than the leader; EINTR is retried.
        rc = waitpid(tid, &status, __WALL);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0 || !WIFSTOPPED(status)) {
        tracees_.pop_back();  // it ended meanwhile
        continue;
      }
      // A stop for a signal rather than for the interrupt: the signal is
      // given back at detach.
      if ((status >> 16) != PTRACE_EVENT_STOP) tracees_.back().pendingSignal = WSTOPSIG(status);
      user_regs_struct regs{};
      user_fpregs_struct fp{};
      // A thread whose registers cannot be read stays traced, so it is detached later, but gets no
      // thread record.
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) continue;
      const bool haveFp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
      minidump::Thread thread;
      thread.id = static_cast<uint32_t>(tid);
      thread.registers = fromPtrace(regs, haveFp ? &fp : nullptr);
      thread.threadArea = regs.fs_base;
      threads_.push_back(thread);
    }
  }
  if (threads_.empty()) {
    errno = ESRCH;
    return false;
  }
  return true;
}

// Both files must open; the raw maps text is kept in mapsText_ as well as parsed.
bool CrashedProcess::readMaps() {
  const std::string folder = "/proc/" + std::to_string(pid_);
  std::ifstream maps(folder + "/maps");
  std::ifstream smaps(folder + "/smaps");
  if (!maps || !smaps) return false;
  std::ostringstream text;
  text << maps.rdbuf();
  mapsText_ = text.str();
  maps_ = parseMaps(mapsText_);
  std::ostringstream use;
  use << smaps.rdbuf();
  applySmaps(use.str(), maps_);
  return true;
}

// pagemap holds one 8-byte entry per page at offset address/page*8; it is opened on first use and
// kept in pagemap_. Each read takes at most 4096 entries, 16 MiB of address space with 4 KiB
// pages, and runs meeting across two reads are joined. If the file cannot be opened or a read is
// short, the whole mapping comes back as one range.
std::vector<minidump::MemoryRange> CrashedProcess::touchedPages(const Mapping& m) {
  const uint64_t page = pageSize();
  if (pagemap_ < 0) {
    pagemap_ = open(("/proc/" + std::to_string(pid_) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // In pieces, so that a large mapping never needs a large buffer.
  constexpr size_t kEntriesAtOnce = 4096;
  std::vector<minidump::MemoryRange> runs;
  std::vector<uint64_t> entries;
  for (uint64_t at = m.start; at < m.end && pagemap_ >= 0;) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(kEntriesAtOnce, (m.end - at) / page));
    entries.assign(count, 0);
    const size_t bytes = count * sizeof(uint64_t);
    if (pread(pagemap_, entries.data(), bytes, static_cast<off_t>(at / page * 8)) !=
        static_cast<ssize_t>(bytes)) {
      return {{m.start, m.end - m.start}};
    }
    for (const minidump::MemoryRange& run : touchedRuns(at, entries, page)) {
      if (!runs.empty() && runs.back().start + runs.back().size == run.start) {
        runs.back().size += run.size;
      } else {
        runs.push_back(run);
      }
    }
    at += count * page;
  }
  if (pagemap_ < 0) return {{m.start, m.end - m.start}};
  return runs;
}

// errno is kept so that the error attach set before returning nullptr survives the detaches. Each
// thread gets back the signal it was stopped for, 0 when none.
CrashedProcess::~CrashedProcess() {
  const int saved = errno;
  if (pagemap_ >= 0) close(pagemap_);
  for (const Tracee& tracee : tracees_) {
    ptrace(PTRACE_DETACH, tracee.tid, nullptr,
           reinterpret_cast<void*>(static_cast<uintptr_t>(tracee.pendingSignal)));
  }
  errno = saved;
}

// Once a thread fails, gone_ stays true and later calls return it without asking.
bool CrashedProcess::gone() {
  const int saved = errno;
  // A ptrace request needs the thread in its ptrace stop, which only a
  // kill (a pending fatal signal) or a detach ends.
  for (const minidump::Thread& thread : threads_) {
    if (gone_) break;
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, static_cast<pid_t>(thread.id), nullptr, &regs) != 0) gone_ = true;
  }
  errno = saved;
  return gone_;
}

// Returns how many bytes came back contiguous from `address`. One whole read first; if short,
// page-bounded chunks go on from where it stopped until one fails or falls short. For address
// 0x1FF0 and 4096-byte pages the first chunk is 16 bytes, up to 0x2000.
size_t CrashedProcess::read(uint64_t address, void* buffer, size_t size) {
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t whole = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
  if (whole == static_cast<ssize_t>(size)) return size;
  // Page by page up to the first page that cannot be read.
  size_t done = whole > 0 ? static_cast<size_t>(whole) : 0;
  const uint64_t page = pageSize();
  while (done < size) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(size - done, page - (address + done) % page));
    iovec l{static_cast<uint8_t*>(buffer) + done, chunk};
    iovec r{reinterpret_cast<void*>(address + done), chunk};
    const ssize_t got = process_vm_readv(pid_, &l, 1, &r, 1, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < chunk) break;
  }
  return done;
}

// Modules come in map order: the vdso under the name linux-gate.so, and each file mapped from
// offset 0 whose first bytes are the ELF magic. A module reaches to the last later mapping of the
// same path and inode before the next offset-0 mapping of that file; its size is capped at 32
// bits.
std::vector<minidump::Module> CrashedProcess::modules() {
  std::vector<minidump::Module> modules;
  for (size_t i = 0; i < maps_.size(); ++i) {
    const Mapping& first = maps_[i];
    if (first.path == "[vdso]") {
      minidump::Module module;
      module.base = first.start;
      module.size = static_cast<uint32_t>(first.end - first.start);
      module.path = L"linux-gate.so";
      module.buildId = buildIdAt(first.start);
      modules.push_back(std::move(module));
      continue;
    }
    if (first.path.empty() || first.path[0] != '/' || first.offset != 0) continue;
    char magic[4] = {};
    if (read(first.start, magic, 4) != 4 || std::memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    uint64_t end = first.end;
    for (size_t j = i + 1; j < maps_.size(); ++j) {
      if (maps_[j].path != first.path || maps_[j].inode != first.inode) continue;
      if (maps_[j].offset == 0) break;  // the next copy of the same file
      end = maps_[j].end;
    }
    minidump::Module module;
    module.base = first.start;
    module.size = static_cast<uint32_t>(std::min<uint64_t>(end - first.start, 0xFFFFFFFFu));
    module.path = platform::utf8ToWide(first.path);
    module.buildId = buildIdAt(first.start);
    modules.push_back(std::move(module));
  }
  return modules;
}

// Rejects a header that is not 64-bit, has program headers of another size, or has none or more
// than 512; program headers are read from base+e_phoff. The first GNU build id in any PT_NOTE
// segment wins; empty on any failure.
std::vector<uint8_t> CrashedProcess::buildIdAt(uint64_t base) {
  Elf64_Ehdr header{};
  if (read(base, &header, sizeof header) != sizeof header ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum == 0 || header.e_phnum > 512) {
    return {};
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  const size_t bytes = segments.size() * sizeof(Elf64_Phdr);
  if (read(base + header.e_phoff, segments.data(), bytes) != bytes) return {};
  // The mapping at `base` starts the file: its segment gives the load bias.
  uint64_t firstAddress = UINT64_MAX;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && segment.p_offset == 0) firstAddress = segment.p_vaddr;
  }
  if (firstAddress == UINT64_MAX) return {};
  // A shared object whose offset-0 segment has address 0 and is loaded at 0x7f0000000000 has that
  // as its bias; an executable linked and loaded at 0x400000 has bias 0.
  const uint64_t bias = base - (firstAddress & ~(pageSize() - 1));
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_NOTE) continue;
    std::vector<uint8_t> notes(static_cast<size_t>(std::min<uint64_t>(segment.p_memsz, kMaxNotes)));
    notes.resize(read(bias + segment.p_vaddr, notes.data(), notes.size()));
    std::vector<uint8_t> id = findBuildId(notes);
    if (!id.empty()) return id;
  }
  return {};
}

// A CrashPointers at `address` gives the crashing thread id and the target addresses of its
// siginfo_t and ucontext_t. Any short read fails with EFAULT.
std::optional<CrashRecord> CrashedProcess::readCrash(uint64_t address) {
  platform::CrashPointers pointers{};
  siginfo_t info{};
  // Only the part of the context that the kernel's signal frame has too.
  ucontext_t context{};
  const size_t contextBytes = offsetof(ucontext_t, uc_sigmask);
  if (read(address, &pointers, sizeof pointers) != sizeof pointers ||
      read(pointers.signalInfo, &info, sizeof info) != sizeof info ||
      read(pointers.context, &context, contextBytes) != contextBytes) {
    errno = EFAULT;
    return std::nullopt;
  }
  CrashRecord crash;
  crash.threadId = pointers.threadId;
  crash.signal = static_cast<uint32_t>(info.si_signo);
  crash.signalCode = static_cast<uint32_t>(info.si_code);
  crash.registers = fromContext(context.uc_mcontext);
  // Only a fault signal with si_code above 0, one the kernel sent, has a meaningful si_addr;
  // otherwise the instruction pointer is the crash address.
  crash.address = isFaultSignal(info.si_signo) && info.si_code > 0
                      ? reinterpret_cast<uint64_t>(info.si_addr)
                      : crash.registers.rip;
  // fpregs points into the target; its 512 bytes are added only when all can be read.
  const auto fpAddress = reinterpret_cast<uint64_t>(context.uc_mcontext.fpregs);
  std::array<uint8_t, 512> fp{};
  if (fpAddress != 0 && read(fpAddress, fp.data(), fp.size()) == fp.size()) {
    crash.registers.floatingPoint = fp;
  }
  return crash;
}
