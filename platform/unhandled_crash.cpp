#include "platform/unhandled_crash.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/process_info.h"

namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::mutex g_setupLock;
std::atomic<UnhandledCrashFilter> g_filter{nullptr};
// The process whose stacks are reserved (a forked child has none of its own).
std::atomic<pid_t> g_ownerProcess{0};
// The two threads of a hand-over: the starter cloned by the crashing thread
// and the helper it starts, which runs the filter.
std::atomic<pid_t> g_starterThread{0};
std::atomic<pid_t> g_helperThread{0};
std::atomic<pid_t> g_crashingThread{0};
// Futex words: 0 until the helper runs (1) or cannot be started (2), and
// until the filter has returned (1).
std::atomic<int> g_helperState{0};
std::atomic<int> g_filterDone{0};
// Written by the crashing thread before it clones the starter.
CrashPointers g_crash{};
UnhandledCrashFilter g_crashFilter = nullptr;
// Reserved when the first filter is set: [guard][starter][guard][helper].
char* g_starterStackTop = nullptr;
char* g_helperStackBottom = nullptr;

constexpr size_t kStarterStackSize = 64 * 1024;
constexpr size_t kHelperStackSize = 2 * 1024 * 1024;

// The calling thread's kernel id (async-signal-safe: one system call).
pid_t threadId() { return static_cast<pid_t>(currentThreadId()); }

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Room for the kernel's signal frame (several KiB with large vector
// registers) and the handler's few calls.
size_t altStackSize() {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  return std::max<size_t>(64 * 1024, minimum > 0 ? 4 * static_cast<size_t>(minimum) : 0);
}

}  // namespace

void* installThreadAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  const size_t size = altStackSize();
  void* memory = mmap(nullptr, size + pageSize(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // A guard page below, so that an overflow of the handler itself faults.
  mprotect(memory, pageSize(), PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + pageSize();
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size + pageSize());
    return nullptr;
  }
  return memory;
}

void removeThreadAltStack(void* memory) {
  if (memory == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory, altStackSize() + pageSize());
}

namespace {

// How long the starter may wait for a lock before it is taken for one the
// crashed thread held (a crash inside the allocator, for instance), and how
// many such waits end the hand-over without a helper.
constexpr time_t kStarterLockWaitSeconds = 2;
constexpr int kStarterLockWaits = 15;

// The starter shares the crashing thread's thread data, errno included, so
// these waits never look at errno.
void futexWait(std::atomic<int>* word, int value, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

void futexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

void setAndWake(std::atomic<int>* word, int value) {
  word->store(value);
  futexWake(word);
}

void waitWhile(std::atomic<int>* word, int value) {
  while (word->load() == value) futexWait(word, value, nullptr);
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Waits while *word holds value, at most `seconds`; false when the time
// passed first.
bool waitWhileFor(std::atomic<int>* word, int value, time_t seconds) {
  const int64_t deadline = monotonicNanoseconds() + int64_t{seconds} * 1000000000;
  while (word->load() == value) {
    const int64_t left = deadline - monotonicNanoseconds();
    if (left <= 0) return false;
    const timespec timeout{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
    futexWait(word, value, &timeout);
  }
  return true;
}

// Reserves the two stacks of a hand-over, each above a guard page. Nothing
// is touched until a crash.
void reserveStacks() {
  if (g_starterStackTop != nullptr) return;
  const size_t page = pageSize();
  const size_t size = 2 * page + kStarterStackSize + kHelperStackSize;
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return;
  char* stacks = static_cast<char*>(memory);
  mprotect(stacks, page, PROT_NONE);
  mprotect(stacks + page + kStarterStackSize, page, PROT_NONE);
  g_helperStackBottom = stacks + 2 * page + kStarterStackSize;
  g_starterStackTop = stacks + page + kStarterStackSize;
}

// The helper: a thread of the C library's own, so the filter may allocate,
// log and start threads. It blocks every signal it can, so that the
// process's own signals go to other threads, runs the filter once and then
// waits for the process to end.
void* helperMain(void*) {
  sigset_t all;
  sigfillset(&all);
  for (int sig : kCrashSignals) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  g_helperThread = threadId();
  // Takes this thread's own allocator arena now: a crash inside the
  // allocator must not leave the filter waiting for the crashed thread's.
  void* volatile first = std::malloc(64);
  std::free(first);
  setAndWake(&g_helperState, 1);
  std::atomic_thread_fence(std::memory_order_acquire);
  g_crashFilter(&g_crash);
  setAndWake(&g_filterDone, 1);
  for (;;) pause();
}

// The starter runs on its reserved stack with the crashing thread's thread
// data (the crashing thread only waits meanwhile) and starts the helper.
int starterMain(void*) {
  g_starterThread = threadId();
  sigset_t all;
  sigfillset(&all);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof(uint64_t));
  pthread_attr_t attributes;
  pthread_t helper;
  int rc = pthread_attr_init(&attributes);
  if (rc == 0) {
    pthread_attr_setstack(&attributes, g_helperStackBottom, kHelperStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&helper, &attributes, helperMain, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (rc != 0) setAndWake(&g_helperState, 2);
  return 0;
}

// A number in /proc text, decimal or 0x-hexadecimal; advances the text.
uint64_t readNumber(const char*& text) {
  while (*text == ' ') ++text;
  int base = 10;
  if (text[0] == '0' && text[1] == 'x') {
    base = 16;
    text += 2;
  }
  uint64_t value = 0;
  for (;; ++text) {
    const char c = *text;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return value;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
}

// When the starter sleeps on a lock after its grace time, the lock is one
// the crashed thread held when it crashed (a thread that runs on releases
// its locks long before). The crashed thread never runs again: the lock is
// released for the starter. Only the system calls of /proc are used.
void releaseLockTheStarterWaitsFor(pid_t starter) {
  char path[64] = "/proc/self/task/";
  char* end = path + std::strlen(path);
  char digits[16];
  int count = 0;
  for (pid_t value = starter; value > 0 && count < 15; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  while (count > 0) *end++ = digits[--count];
  std::memcpy(end, "/syscall", sizeof "/syscall");
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  char text[256] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return;
  const char* cursor = text;
  if (readNumber(cursor) != SYS_futex) return;
  auto* word = reinterpret_cast<std::atomic<int>*>(readNumber(cursor));
  const uint64_t op = readNumber(cursor) & FUTEX_CMD_MASK;
  if (word == nullptr || (op != FUTEX_WAIT && op != FUTEX_WAIT_BITSET)) return;
  word->store(0);
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

// Clones the starter, which starts the helper; waits until the filter has
// run. Uses system calls only: the crashed thread may hold any lock.
void runFilterOnHelper() {
  // The C library's clone runs starterMain on the new stack and ends the
  // thread with a bare exit when it returns.
  const int starter = clone(
      starterMain, g_starterStackTop,
      CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, nullptr);
  if (starter < 0) return;
  g_starterThread = static_cast<pid_t>(starter);
  for (int waits = 0; !waitWhileFor(&g_helperState, 0, kStarterLockWaitSeconds); ++waits) {
    if (waits == kStarterLockWaits) return;
    releaseLockTheStarterWaitsFor(static_cast<pid_t>(starter));
  }
  if (g_helperState.load() != 1) return;
  waitWhile(&g_filterDone, 0);
}

// Hands the crash to the helper and waits until the filter is done. Returns
// at once when the crash gets the default handling; never returns for a
// second crashing thread.
void handOver(int sig, siginfo_t* info, void* context) {
  const pid_t thread = threadId();
  const UnhandledCrashFilter filter = g_filter.load();
  if (filter == nullptr || getpid() != g_ownerProcess.load() || g_starterStackTop == nullptr ||
      thread == g_helperThread.load() || thread == g_starterThread.load()) {
    return;
  }
  pid_t expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, thread)) {
    if (expected == thread) return;
    for (;;) pause();
  }
  g_crash.signalInfo = reinterpret_cast<uintptr_t>(info);
  g_crash.context = reinterpret_cast<uintptr_t>(context);
  g_crash.threadId = static_cast<uint32_t>(thread);
  g_crash.signal = sig;
  g_crashFilter = filter;
  std::atomic_thread_fence(std::memory_order_release);
  runFilterOnHelper();
}

// Ends the process with the signal once the handler returns: a fault
// repeats at the same instruction, a sent signal is sent again; both now
// meet the default action.
void endWithSignal(int sig, const siginfo_t* info) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) {
    syscall(SYS_tgkill, getpid(), threadId(), sig);
  }
}

void onCrashSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  handOver(sig, info, context);
  endWithSignal(sig, info);
  errno = savedErrno;
}

// The message the standard library's own terminate handler prints.
void describeUncaughtException() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    std::fputs("terminate called without an active exception\n", stderr);
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n",
               status == 0 ? demangled : type->name());
  std::free(demangled);
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  what():  %s\n", e.what());
  } catch (...) {
  }
}

[[noreturn]] void onTerminate() {
  describeUncaughtException();
  // The registers of this point stand for the crash; the frames below it
  // lead to the throw.
  ucontext_t context;
  getcontext(&context);
  siginfo_t info{};
  info.si_signo = SIGABRT;
  info.si_code = SI_TKILL;
  info.si_pid = getpid();
  info.si_uid = getuid();
  handOver(SIGABRT, &info, &context);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  raise(SIGABRT);
  _exit(128 + SIGABRT);
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kCrashSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace

UnhandledCrashFilter setUnhandledCrashFilter(UnhandledCrashFilter filter) {
  std::lock_guard<std::mutex> hold(g_setupLock);
  if (filter != nullptr) {
    reserveStacks();
    g_ownerProcess = getpid();
    installThreadAltStack();
    installSignalHandlers();
  }
  return g_filter.exchange(filter);
}

}  // namespace platform
