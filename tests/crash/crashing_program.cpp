// A program that installs the crash handler and then crashes, as the crash
// tests ask:
//   crashing_program MODE [--app NAME] [--full] [--info TEXT]
//                         [--dump-folder DIR] [--log FILE] [--writer PATH]
//                         [--timeout SECONDS] [--writing-seconds SECONDS]
//                         [--one-cpu] [--crash-time FILE]
//                         [--use-every-descriptor] [--take-freed-descriptors]
//                         [--descriptor-takers N]
//                         [--process-limit N] [--refuse-calls NAMES]
//                         [--pause-before-claim MS]
// MODE: null, null-on-thread, null-on-thread-reaping-children (with a
// SIGCHLD handler that reaps every child), null-on-blocked-thread (on a thread started
// with every signal blocked, as GLib starts its worker), abort,
// uncaught-exception, stack-overflow, stack-overflow-on-thread,
// crash-inside-free, damaged-heap-on-thread, crash-inside-log,
// crash-while-log-locked (both need --log), crash-while-in-localtime,
// uncaught-exception-while-stdio-locked, two-threads:FIRST:SECOND:APART (two
// threads crash, the second APART milliseconds after the first one's
// hand-over has written its first line (needs --log), or, with APART
// "handover", as soon as that hand-over has created its start event; FIRST
// and SECOND are null, abort or exception),
// fork-then-crash (a child of fork installs the handler again and crashes;
// the parent writes its id into the file "child" of the current folder and
// returns 0 once it has ended with SIGSEGV), transient-fault (a thread reads a page that allows no access; the main
// thread makes it readable once the hand-over has created its start
// event, joins the thread and returns 0),
// exit-during-hand-over:HOW (a thread crashes; once its hand-over has
// created its start event the main thread writes its thread id into the
// file "exiting" of the current folder and calls HOW, exit or quick_exit,
// with status 0), crash-in-static-destructor:KIND (main returns; a static
// destructor that runs after every other global's, the crash handler's
// included, crashes with KIND), crash-after-exit:WHERE:KIND (a thread
// crashes with KIND once the exit has passed the crash handler's exit hook:
// WHERE static-destructor (main returns; the crash comes during that last
// static destructor), exit or quick_exit (main calls it with status 0; the
// crash comes during an exit handler registered before the crash handler
// was installed); that destructor or handler goes on once the crash's
// hand-over has created its start event), crash-during-clean-up:WHERE (as
// crash-after-exit:WHERE:null, but the destructor or exit handler is the
// program's own clean-up: it lasts until the crashing thread sleeps in its
// signal handler before its claim (--pause-before-claim), then ends, and
// the exit goes on), fork-during-hand-over
// (a child of fork crashes, and once its hand-over has created its start
// event that child forks a grandchild, which installs the handler again
// and crashes; the forking thread writes its id into the file "exiting"
// first, so that late_writer as the writer starts the real one once it
// has forked; the grandchild writes its id into the file "child" of the
// current folder, and the program returns 0 once both have ended with
// SIGSEGV, 1 otherwise, killing the grandchild when it has not ended
// within 60 s), or none (ends normally). --timeout and
// --writing-seconds set the hand-over's time limit (timeoutSeconds, and the
// test hook for the writing). --one-cpu keeps the program on the CPU it
// started on, as WebCgiGate does. --crash-time writes the wall-clock time
// just before the crash into FILE, in nanoseconds since 1970.
// --use-every-descriptor opens descriptors after the crash handler's
// installation until none is left (with a limit of 256);
// --take-freed-descriptors does so and then keeps a thread opening
// descriptors, which takes each one that another thread frees;
// --descriptor-takers N keeps N such threads (1 without it).
// --process-limit sets RLIMIT_NPROC to N after the installation.
// --refuse-calls NAMES has the kernel refuse the system calls named
// (unshare, close_range; comma-separated) with EPERM for the whole process
// and every program it starts, as a container's system-call filter does;
// the name unnamed-files refuses the opening of unnamed files (O_TMPFILE)
// with EOPNOTSUPP, as a file system without them does.
// --pause-before-claim MS keeps a crashing thread that long between its
// signal handler's entry and its claim of the hand-over.
// Before crashing it puts a marker text on the heap, built there byte by
// byte so that it exists nowhere else in the process.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crash_handler.h"
#include "common/process_log.h"
#include "platform/cpu_placement.h"
#include "platform/text.h"
#include "platform/unhandled_crash.h"

namespace {

// The marker, each byte XOR 0x5A.
const unsigned char kEncodedMarker[] = {0x0c, 0x08, 0x1e, 0x0f, 0x17, 0x0a, 0x77, 0x12,
                                        0x1f, 0x1b, 0x0a, 0x77, 0x17, 0x1b, 0x08, 0x11,
                                        0x1f, 0x08, 0x77, 0x6b, 0x68, 0x69, 0x6e};

volatile int g_keepRecursing = 1;
volatile char* g_heapMarker = nullptr;
const char* g_crashTimeFile = nullptr;

// System calls only: the heap may be damaged already.
void recordCrashTime() {
  if (g_crashTimeFile == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char digits[24];
  int at = sizeof digits;
  for (uint64_t value = uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec); value != 0;
       value /= 10) {
    digits[--at] = static_cast<char>('0' + value % 10);
  }
  const int fd = open(g_crashTimeFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, digits + at, sizeof digits - at) < 0) std::_Exit(73);
  close(fd);
}

void putMarkerOnHeap() {
  auto* marker = static_cast<volatile char*>(std::malloc(64));
  for (size_t i = 0; i < sizeof kEncodedMarker; ++i)
    marker[i] = static_cast<char>(kEncodedMarker[i] ^ 0x5A);
  marker[sizeof kEncodedMarker] = 0;
  g_heapMarker = marker;
}

__attribute__((noinline)) void writeThroughNullPointer() {
  recordCrashTime();
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

__attribute__((noinline)) void abortNow() {
  recordCrashTime();
  std::abort();
}

__attribute__((noinline)) void throwUncaughtException() {
  recordCrashTime();
  throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int recurseWithoutEnd(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return g_keepRecursing ? recurseWithoutEnd(depth + 1) + frame[0] : frame[0];
}

// Frees a chunk whose neighbour says it is free already: the allocator finds
// the damage with its arena locked and aborts. On a thread of its own, so
// that the process has several threads and the allocator takes that lock.
__attribute__((noinline)) void freeIntoDamagedHeap() {
  recordCrashTime();
  // Larger than the per-thread cache holds, so that free goes to the arena.
  auto* first = static_cast<char*>(std::malloc(4096));
  auto* second = static_cast<char*>(std::malloc(4096));
  // The size word before `second` carries the flag "the previous chunk is
  // in use" in its lowest bit. (Through an address the compiler cannot
  // follow: it knows that the word lies outside the allocation.)
  const volatile uintptr_t address = reinterpret_cast<uintptr_t>(second) - sizeof(size_t);
  *reinterpret_cast<volatile size_t*>(address) &= ~size_t{1};
  std::free(first);
  std::free(second);
  // Not reached; keeps the frees from being tail calls, so that this
  // function stays on the stack.
  g_keepRecursing = 0;
}

// Puts a freed block into the allocator's unsorted list, damages its size
// field and allocates a small block: the allocator meets the damage on the
// path of that allocation, with the arena locked, and aborts. Any
// allocation in the process after that fails the same way or waits for the
// lock for ever. On a thread of its own, as in a real server.
__attribute__((noinline)) void damageHeapThenAllocate() {
  auto* block = static_cast<char*>(std::malloc(0x500));
  // Keeps the freed block apart from the top of the heap.
  void* volatile fence = std::malloc(0x20);
  const volatile uintptr_t sizeField = reinterpret_cast<uintptr_t>(block) - sizeof(size_t);
  std::free(block);  // too large for the per-thread cache
  *reinterpret_cast<volatile size_t*>(sizeField) = 0x10;
  recordCrashTime();
  void* volatile small = std::malloc(0x30);
  // Not reached.
  std::free(small);
  std::free(fence);
}

// Another thread takes the process-wide log's lock and keeps it; then this
// thread crashes.
void crashWhileLogLocked() {
  std::atomic<bool> locked{false};
  std::thread([&locked] {
    vr_util::ScopedLockHandle hold = processLogger()->scopedLock();
    locked = true;
    for (;;) pause();
  }).detach();
  while (!locked) sched_yield();
  writeThroughNullPointer();
}

// Another thread sits in the C library's time functions with the time-zone
// lock held, which localtime_r takes too: localtime reads TZ again, and the
// zone file it names is a FIFO that nobody writes. Then this thread crashes.
void crashWhileInLocaltime() {
  char folder[] = "/tmp/crashing_program_tz_XXXXXX";
  if (mkdtemp(folder) == nullptr) std::_Exit(71);
  const std::string fifo = std::string(folder) + "/zone";
  if (mkfifo(fifo.c_str(), 0600) != 0) std::_Exit(71);
  std::atomic<pid_t> sitter{0};
  std::thread([&sitter, fifo] {
    setenv("TZ", (":" + fifo).c_str(), 1);
    sitter = static_cast<pid_t>(syscall(SYS_gettid));
    const time_t now = time(nullptr);
    localtime(&now);
  }).detach();
  while (sitter == 0) sched_yield();
  // Until the thread is blocked opening the FIFO (system call 257, openat).
  const std::string syscallFile = "/proc/self/task/" + std::to_string(sitter) + "/syscall";
  int waits = 0;
  for (std::string call; call != "257";) {
    std::ifstream(syscallFile) >> call;
    if (call == "257") break;
    if (++waits == 10000) std::_Exit(72);
    usleep(1000);
  }
  unlink(fifo.c_str());
  rmdir(folder);
  writeThroughNullPointer();
}

// Another thread holds the lock of standard error and keeps it; then this
// thread lets an exception escape.
void uncaughtExceptionWhileStdioLocked() {
  std::atomic<bool> locked{false};
  std::thread([&locked] {
    flockfile(stderr);
    locked = true;
    for (;;) pause();
  }).detach();
  while (!locked) sched_yield();
  throwUncaughtException();
}

using Crash = void (*)();

Crash crashOfKind(const std::string& kind) {
  if (kind == "null") return writeThroughNullPointer;
  if (kind == "abort") return abortNow;
  if (kind == "exception") return throwUncaughtException;
  return nullptr;
}

std::atomic<bool> g_go{false};
Crash g_firstCrash = nullptr;
Crash g_secondCrash = nullptr;
int g_apartMs = 0;

// One frame for each thread, so that a backtrace tells them apart.
__attribute__((noinline)) void crashOnFirstThread() {
  while (!g_go) sched_yield();
  g_firstCrash();
  // Not reached; keeps the call from being a tail call, so that this
  // function stays on the stack.
  g_keepRecursing = 0;
}

// The start event's file, which the crash path creates as the hand-over
// begins.
std::string g_startEventFile;
// The process-wide log's file (--log).
std::string g_logFile;

bool logHolds(const char* text) {
  std::ifstream log(g_logFile);
  const std::string content((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

__attribute__((noinline)) void crashOnSecondThread() {
  while (!g_go) sched_yield();
  if (g_apartMs > 0) {
    // From the hand-over's first line on, whenever the first thread gets
    // to run on a busy machine.
    while (!logHolds("@ Prepare dump creation")) sched_yield();
    usleep(static_cast<useconds_t>(g_apartMs) * 1000);
  }
  if (g_apartMs < 0) {
    while (access(g_startEventFile.c_str(), F_OK) != 0) sched_yield();
  }
  g_secondCrash();
  g_keepRecursing = 0;
}

std::string startEventFile() {
  return "/dev/shm/sem." + platform::wideToUtf8(dumpStartEventName(dumpConnectionName()));
}

// A fault that would not come again: a thread reads a page that allows no
// access, and once the hand-over has begun (its start event exists) the
// main thread makes the page readable, joins the thread and returns 0.
__attribute__((noinline)) void readPage(const volatile char* page) {
  recordCrashTime();
  g_keepRecursing = *page;
}

void transientFault() {
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(71);
  const std::string event = startEventFile();
  std::thread reader(readPage, static_cast<const volatile char*>(page));
  while (access(event.c_str(), F_OK) != 0) sched_yield();
  if (mprotect(page, size, PROT_READ) != 0) std::_Exit(71);
  reader.join();
}

// One frame that a backtrace of the exiting thread shows.
__attribute__((noinline)) void exitDuringHandOver(void (*exitNow)(int)) {
  const std::string event = startEventFile();
  std::thread(writeThroughNullPointer).detach();
  while (access(event.c_str(), F_OK) != 0) sched_yield();
  std::ofstream("exiting") << syscall(SYS_gettid) << std::flush;
  exitNow(0);
  // Not reached; keeps the call from being a tail call.
  g_keepRecursing = 0;
}

// The end of the process: what runs after the crash handler's exit hook.
enum class AtTheEnd { kNothing, kCrash, kWaitForCrash, kCleanUp };
std::atomic<AtTheEnd> g_atTheEnd{AtTheEnd::kNothing};
std::atomic<bool> g_exitPassedHook{false};
Crash g_endCrash = nullptr;

// Lets the crashing thread go, then waits for its hand-over to begin (a
// bounded wait: an exit that is not held goes on). It reads the clock
// meanwhile, most of the time, so that the hold mostly meets it inside the
// clock's code in the vdso, as a thread that measures time would be met.
__attribute__((noinline)) void waitForCrashAtTheEnd() {
  const std::string event = startEventFile();
  g_exitPassedHook = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t giveUp = now.tv_sec + 60;
  while (now.tv_sec < giveUp && access(event.c_str(), F_OK) != 0) {
    for (int i = 0; i < 100000; ++i) clock_gettime(CLOCK_MONOTONIC, &now);
  }
}

// The thread that crashes once the exit has passed the hook.
std::atomic<pid_t> g_endCrashThread{0};

// Whether the thread sleeps in its SIGSEGV handler (the pause before the
// claim, --pause-before-claim): the kernel blocks the handler's signal
// while it runs, and the thread waits in clock_nanosleep. Only then has
// the handler run its first instructions; a signal merely delivered
// blocks SIGSEGV already.
bool pausedInSegvHandler(pid_t thread) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  std::string call;
  std::ifstream(task + "/syscall") >> call;
  if (call != std::to_string(SYS_clock_nanosleep)) return false;
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGSEGV - 1) & 1) != 0;
    }
  }
  return false;
}

// The program's own clean-up: it lets the crashing thread go and lasts
// until that thread sleeps in its signal handler before its claim (a
// bounded wait), then ends, and the exit goes on.
__attribute__((noinline)) void cleanUpUntilCrashHandled() {
  g_exitPassedHook = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t giveUp = now.tv_sec + 60;
  while (now.tv_sec < giveUp && (g_endCrashThread == 0 || !pausedInSegvHandler(g_endCrashThread))) {
    usleep(1000);
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
}

__attribute__((noinline)) void crashAtTheEnd() {
  switch (g_atTheEnd.load()) {
    case AtTheEnd::kNothing:
      return;
    case AtTheEnd::kCrash:
      g_endCrash();
      return;
    case AtTheEnd::kWaitForCrash:
      waitForCrashAtTheEnd();
      return;
    case AtTheEnd::kCleanUp:
      cleanUpUntilCrashHandled();
      return;
  }
}

// Constructed before every other global of the program and of the
// libraries linked into it, so destroyed after them all.
struct LastToGo {
  ~LastToGo() { crashAtTheEnd(); }
};
__attribute__((init_priority(101))) LastToGo g_lastToGo;

__attribute__((noinline)) void crashOnceExitPassedHook() {
  while (!g_exitPassedHook) sched_yield();
  g_endCrashThread = static_cast<pid_t>(syscall(SYS_gettid));
  g_endCrash();
  g_keepRecursing = 0;
}

// KIND, or WHERE:KIND; false when the text names neither. Before the crash
// handler is installed, so that an exit handler registered here runs after
// its hook.
bool prepareCrashAtTheEnd(const std::string& mode, std::string& exitHow) {
  const std::string inDestructor = "crash-in-static-destructor:";
  const std::string afterExit = "crash-after-exit:";
  const std::string duringCleanUp = "crash-during-clean-up:";
  if (mode.compare(0, duringCleanUp.size(), duringCleanUp) == 0) {
    exitHow = mode.substr(duringCleanUp.size());
    g_endCrash = writeThroughNullPointer;
    if (exitHow == "static-destructor") {
      g_atTheEnd = AtTheEnd::kCleanUp;
    } else if (exitHow == "exit") {
      std::atexit(cleanUpUntilCrashHandled);
    } else if (exitHow == "quick_exit") {
      std::at_quick_exit(cleanUpUntilCrashHandled);
    } else {
      return false;
    }
    return true;
  }
  if (mode.compare(0, inDestructor.size(), inDestructor) == 0) {
    g_endCrash = crashOfKind(mode.substr(inDestructor.size()));
    g_atTheEnd = AtTheEnd::kCrash;
    return g_endCrash != nullptr;
  }
  if (mode.compare(0, afterExit.size(), afterExit) != 0) return false;
  const std::string rest = mode.substr(afterExit.size());
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  exitHow = rest.substr(0, colon);
  g_endCrash = crashOfKind(rest.substr(colon + 1));
  if (exitHow == "static-destructor") {
    g_atTheEnd = AtTheEnd::kWaitForCrash;
  } else if (exitHow == "exit") {
    std::atexit(waitForCrashAtTheEnd);
  } else if (exitHow == "quick_exit") {
    std::at_quick_exit(waitForCrashAtTheEnd);
  } else {
    return false;
  }
  return g_endCrash != nullptr;
}

// A grandchild of fork made while its parent hands a crash over: it
// installs the handler again and crashes. This process, which adopts the
// grandchild when its parent ends, waits for both.
int forkDuringHandOver(const CrashDumpSettings& settings) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 71;
  const pid_t parent = fork();
  if (parent < 0) return 71;
  if (parent == 0) {
    installCrashHandler(settings);
    const std::string event = startEventFile();
    std::ofstream("exiting") << syscall(SYS_gettid) << std::flush;
    std::thread(writeThroughNullPointer).detach();
    while (access(event.c_str(), F_OK) != 0) sched_yield();
    if (fork() == 0) {
      std::ofstream("child") << getpid() << std::flush;
      installCrashHandler(settings);
      writeThroughNullPointer();
    }
    for (;;) pause();
  }
  int status = 0;
  if (waitpid(parent, &status, 0) != parent) return 71;
  const bool parentCrashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const time_t giveUp = now.tv_sec + 60;
  for (;;) {
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ended < 0 || now.tv_sec >= giveUp) {
      std::ifstream child("child");
      pid_t grandchild = 0;
      if (child >> grandchild && grandchild > 0) kill(grandchild, SIGKILL);
      return 1;
    }
    usleep(10000);
  }
  const bool childCrashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  return parentCrashed && childCrashed ? 0 : 1;
}

// The kernel refuses the named system calls with EPERM, in every thread
// and in every program started from here on; "unnamed-files" stands for
// the opening of an unnamed file (O_TMPFILE), refused with EOPNOTSUPP.
bool refuseCalls(const std::string& names) {
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                                   BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                   BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  size_t start = 0;
  while (start <= names.size()) {
    const size_t comma = std::min(names.find(',', start), names.size());
    const std::string name = names.substr(start, comma - start);
    start = comma + 1;
    if (name == "unnamed-files") {
      // openat with O_TMPFILE's own bit among its flags (the third
      // argument's low half; O_TMPFILE holds O_DIRECTORY too) fails as on a
      // file system that has no unnamed files; any other openat goes
      // through.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4));
      program.push_back(
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(uint64_t)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      continue;
    }
    long number = -1;
    if (name == "unshare") number = SYS_unshare;
    if (name == "close_range") number = SYS_close_range;
    if (number < 0) return false;
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// FIRST:SECOND:APART
bool crashOnTwoThreads(const std::string& spec) {
  const size_t colon = spec.find(':');
  const size_t second = spec.find(':', colon + 1);
  if (colon == std::string::npos || second == std::string::npos) return false;
  g_firstCrash = crashOfKind(spec.substr(0, colon));
  g_secondCrash = crashOfKind(spec.substr(colon + 1, second - colon - 1));
  const std::string apart = spec.substr(second + 1);
  g_apartMs = apart == "handover" ? -1 : std::atoi(apart.c_str());
  g_startEventFile = startEventFile();
  if (g_firstCrash == nullptr || g_secondCrash == nullptr) return false;
  if (g_apartMs > 0 && g_logFile.empty()) return false;
  std::thread first(crashOnFirstThread);
  std::thread(crashOnSecondThread).detach();
  g_go = true;
  first.join();
  return true;
}

// Crashes while the log composes a line, that is with a lock of the log held.
struct Exploding {};

std::ostream& operator<<(std::ostream& os, const Exploding&) {
  writeThroughNullPointer();
  return os;
}

std::wstring wide(const char* text) { return platform::utf8ToWide(text); }

// A SIGCHLD handler that reaps every child that has ended, as servers have.
void reapEveryChild(int) {
  const int savedErrno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = savedErrno;
}

// Until open fails for want of a descriptor. With `takers`, that many
// threads go on opening and keep every descriptor they get, so that they
// take each one another thread frees.
bool useEveryDescriptor(int takers) {
  const rlimit limit{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  if (errno != EMFILE) return false;
  for (int i = 0; i < takers; ++i) {
    std::thread([] {
      for (;;) {
        if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) sched_yield();
      }
    }).detach();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  CrashDumpSettings settings;
  settings.appName = L"crashing_program";
  bool useDescriptors = false;
  bool takeFreedDescriptors = false;
  int descriptorTakers = 1;
  rlim_t processLimit = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--full") {
      settings.fullDump = true;
    } else if (option == "--app" && hasValue) {
      settings.appName = wide(argv[++i]);
    } else if (option == "--info" && hasValue) {
      settings.info = wide(argv[++i]);
    } else if (option == "--dump-folder" && hasValue) {
      settings.dumpFolder = wide(argv[++i]);
    } else if (option == "--writer" && hasValue) {
      settings.dumpProgram = wide(argv[++i]);
    } else if (option == "--timeout" && hasValue) {
      settings.timeoutSeconds = std::atoll(argv[++i]);
    } else if (option == "--writing-seconds" && hasValue) {
      setDumpWritingSecondsForTesting(std::atoll(argv[++i]));
    } else if (option == "--use-every-descriptor") {
      useDescriptors = true;
    } else if (option == "--descriptor-takers" && hasValue) {
      descriptorTakers = std::atoi(argv[++i]);
    } else if (option == "--take-freed-descriptors") {
      useDescriptors = true;
      takeFreedDescriptors = true;
    } else if (option == "--process-limit" && hasValue) {
      processLimit = std::atoll(argv[++i]);
    } else if (option == "--refuse-calls" && hasValue) {
      if (!refuseCalls(argv[++i])) return 69;
    } else if (option == "--pause-before-claim" && hasValue) {
      platform::setPauseBeforeClaimForTesting(std::atoll(argv[++i]));
    } else if (option == "--one-cpu") {
      if (!platform::keepToCurrentCpu()) return 70;
    } else if (option == "--crash-time" && hasValue) {
      g_crashTimeFile = argv[++i];
    } else if (option == "--log" && hasValue) {
      g_logFile = argv[++i];
      setProcessLogger(new vr_util::Log(wide(g_logFile.c_str()), vr_util::Log::Trace));
    } else {
      return 64;
    }
  }
  std::string exitHow;
  const bool atTheEnd = prepareCrashAtTheEnd(mode, exitHow);
  installCrashHandler(settings);
  putMarkerOnHeap();
  if (useDescriptors && !useEveryDescriptor(takeFreedDescriptors ? descriptorTakers : 0)) {
    return 69;
  }
  if (processLimit != 0) {
    const rlimit limit{processLimit, processLimit};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 69;
  }

  if (mode == "null") {
    writeThroughNullPointer();
  } else if (mode == "null-on-thread") {
    std::thread(writeThroughNullPointer).join();
  } else if (mode == "null-on-thread-reaping-children") {
    struct sigaction reaper {};
    reaper.sa_handler = reapEveryChild;
    reaper.sa_flags = SA_RESTART;
    sigemptyset(&reaper.sa_mask);
    sigaction(SIGCHLD, &reaper, nullptr);
    std::thread(writeThroughNullPointer).join();
  } else if (mode == "null-on-blocked-thread") {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::thread(writeThroughNullPointer).join();
  } else if (mode == "abort") {
    abortNow();
  } else if (mode == "uncaught-exception") {
    throwUncaughtException();
  } else if (mode == "stack-overflow") {
    recordCrashTime();
    return recurseWithoutEnd(0);
  } else if (mode == "stack-overflow-on-thread") {
    std::thread([] {
      recordCrashTime();
      recurseWithoutEnd(0);
    }).join();
  } else if (mode == "crash-inside-free") {
    std::thread(freeIntoDamagedHeap).join();
  } else if (mode == "damaged-heap-on-thread") {
    std::thread(damageHeapThenAllocate).join();
  } else if (mode == "crash-inside-log" && processLogger() != nullptr) {
    logStream(vr_util::Log::Info, "value: ", Exploding{});
  } else if (mode == "crash-while-log-locked" && processLogger() != nullptr) {
    crashWhileLogLocked();
  } else if (mode == "crash-while-in-localtime") {
    crashWhileInLocaltime();
  } else if (mode == "uncaught-exception-while-stdio-locked") {
    uncaughtExceptionWhileStdioLocked();
  } else if (mode.compare(0, 12, "two-threads:") == 0) {
    if (!crashOnTwoThreads(mode.substr(12))) return 64;
  } else if (mode == "fork-then-crash") {
    // The child installs the handler again and crashes; the parent writes
    // the child's id into the file "child", waits for it and returns 0 when
    // it ended with SIGSEGV.
    const pid_t child = fork();
    if (child < 0) return 71;
    if (child == 0) {
      installCrashHandler(settings);
      writeThroughNullPointer();
    }
    std::ofstream("child") << child << std::flush;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 71;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 1;
  } else if (mode == "fork-during-hand-over") {
    return forkDuringHandOver(settings);
  } else if (mode == "transient-fault") {
    transientFault();
  } else if (mode == "exit-during-hand-over:exit") {
    exitDuringHandOver(std::exit);
  } else if (mode == "exit-during-hand-over:quick_exit") {
    exitDuringHandOver(std::quick_exit);
  } else if (atTheEnd && !exitHow.empty()) {
    // The crash comes on a thread of its own once the exit has begun.
    std::thread(crashOnceExitPassedHook).detach();
    if (exitHow == "exit") std::exit(0);
    if (exitHow == "quick_exit") std::quick_exit(0);
  } else if (!atTheEnd && mode != "none") {
    return 64;
  }
  return 0;
}
