#include "platform/unhandled_crash.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/process_info.h"

namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::mutex g_setupLock;
std::atomic<UnhandledCrashFilter> g_filter{nullptr};
// The process that set the filter (a forked child gets the default handling).
std::atomic<pid_t> g_ownerProcess{0};
// Set by a crash handler before anything else it does: from then on the
// process ends with a crash's signal, whichever thread claims the
// hand-over, so no exit may end it as a success. Never cleared, but in a
// child of fork that sets the filter again.
std::atomic<bool> g_crashUnderWay{false};
// The thread whose crash is handed over; 0 until the first crash claims.
std::atomic<pid_t> g_crashingThread{0};
// Its signal, for an exit that outlasts the hand-over.
std::atomic<int> g_crashSignal{0};
// The longest the filter runs, and what exit waits beyond that: the
// hand-over's last steps past its limit (ending the writer, the log line,
// the clean-up) on a busy machine.
std::atomic<int64_t> g_limitSeconds{0};
constexpr int64_t kExitGraceSeconds = 10;
bool g_exitHooksRegistered = false;  // under g_setupLock
// The thread that runs exit or quick_exit, once it has passed the exit
// hook; 0 before. A crash on another thread from then on holds it (with
// kHoldSignal) before the exit can end the process.
std::atomic<pid_t> g_exitingThread{0};
// Sent only to the exiting thread; its handler is set by the exit hook,
// so the signal keeps its own meaning until the process exits.
constexpr int kHoldSignal = SIGURG;
// For tests: how long a crashing thread stays between its handler's entry
// and its claim, as a busy machine may keep it there.
std::atomic<int64_t> g_pauseBeforeClaimMs{0};
// The record the filter gets, in static storage so that the dump writer can
// read it from outside while the filter runs.
CrashPointers g_crash{};

// The calling thread's kernel id (async-signal-safe: one system call).
pid_t threadId() { return static_cast<pid_t>(currentThreadId()); }

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Room for the kernel's signal frame (several KiB with large vector
// registers) and the crash filter, which runs on this stack.
size_t altStackSize() {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  return std::max<size_t>(64 * 1024, minimum > 0 ? 4 * static_cast<size_t>(minimum) : 0);
}

}  // namespace

void unblockCrashSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kCrashSignals) sigaddset(&signals, sig);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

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

// Stops the thread that runs exit, when another one does, where it is:
// its handler of kHoldSignal waits for the process to end with the crash.
void holdExitingThread(pid_t self) {
  const pid_t exiting = g_exitingThread.load();
  if (exiting != 0 && exiting != self) syscall(SYS_tgkill, getpid(), exiting, kHoldSignal);
}

void sleepMilliseconds(int64_t milliseconds) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Runs the filter on the crashing thread. The claim alone decides who hands
// over: the first crashing thread takes it for good and runs the filter,
// if one is set; another thread that crashes later parks until that crash
// ends the process; the claiming thread crashing again (inside the filter,
// or while ending) returns at once and meets the default action. So a
// filter that removes itself affects only crashes after its hand-over has
// ended, when the claim still parks them. Returns when the crash gets the
// default handling; never returns for a second crashing thread. Whatever
// the claim, every way out ends the process with a crash's signal, so the
// crash is under way from the first instruction on.
void handOver(int sig, siginfo_t* info, void* context) {
  g_crashUnderWay = true;
  if (getpid() != g_ownerProcess.load()) return;
  const pid_t thread = threadId();
  // An exit that has passed its hook would end the process as a success
  // under the hand-over: hold it at once. The hold waits as soon as a
  // crash is under way, claimed or not: a busy machine may keep this
  // thread from its claim for longer than the exit's clean-up lasts.
  holdExitingThread(thread);
  if (const int64_t ms = g_pauseBeforeClaimMs.load(); ms > 0) sleepMilliseconds(ms);
  pid_t expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, thread)) {
    if (expected == thread) return;
    for (;;) pause();
  }
  g_crashSignal = sig;
  const UnhandledCrashFilter filter = g_filter.load();
  if (filter == nullptr) return;
  g_crash.signalInfo = reinterpret_cast<uintptr_t>(info);
  g_crash.context = reinterpret_cast<uintptr_t>(context);
  g_crash.threadId = static_cast<uint32_t>(thread);
  g_crash.signal = sig;
  filter(&g_crash);
}

// Sets the disposition of `sig` and unblocks it on the calling thread.
void takeSignal(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Raises `sig` by a real fault of its kind; returns for SIGABRT, which no
// fault raises, and when the fault cannot be set up.
__attribute__((no_sanitize("undefined"))) void faultWith(int sig) {
  switch (sig) {
    case SIGSEGV: {
      volatile int* volatile nowhere = nullptr;
      *nowhere = 0;
      return;
    }
    case SIGFPE: {
      // Both read at run time: 1 / x is compiled without a division.
      volatile int dividend = 1;
      volatile int zero = 0;
      volatile int quotient = dividend / zero;
      (void)quotient;
      return;
    }
    case SIGILL:
      __builtin_trap();
    case SIGBUS: {
      // The page of an empty file lies past its end.
      const int file = static_cast<int>(syscall(SYS_memfd_create, "crash", MFD_CLOEXEC));
      if (file < 0) return;
      void* page = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
      if (page != MAP_FAILED) *static_cast<volatile char*>(page) = 0;
      return;
    }
    default:
      return;
  }
}

// Ends the process with the default action of `sig`, from outside a
// handler of it. The first process of a pid namespace (a container's
// entry point without an init) ignores a default-action signal it sends
// itself, but not a fault: there the same signal comes from a real fault,
// and SIGABRT, which no fault raises, ends it with exit code 134.
[[noreturn]] void endProcessWith(int sig) {
  takeSignal(sig, SIG_DFL, 0);
  syscall(SYS_tgkill, getpid(), threadId(), sig);
  faultWith(sig);
  _exit(128 + sig);
}

// Whatever the crash's hand-over did, the thread never returns into the
// code that crashed: a fault need not come again (the page may have been
// made readable, or mapped again, meanwhile), and the thread would run on
// after its dump. The signal is sent to the thread itself with its default
// action, unblocked, so the process ends here.
[[noreturn]] void onCrashSignal(int sig, siginfo_t* info, void* context) {
  handOver(sig, info, context);
  endProcessWith(sig);
}

void writeToStandardError(const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The lines of the standard library's own terminate handler, written only
// after the hand-over and with write(2): stdio takes a lock that another
// thread may hold, and demangling allocates, so the type's name is the one
// its type_info carries. The text comes from a rethrow, as the standard
// handler takes it. Not inlined: the crash path's check allows the C++
// runtime's calls here alone.
__attribute__((noinline)) void describeUncaughtException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    writeToStandardError("terminate called without an active exception\n");
    return;
  }
  writeToStandardError("terminate called after throwing an instance of '");
  writeToStandardError(type->name());
  writeToStandardError("'\n");
  try {
    throw;
  } catch (const std::exception& e) {
    writeToStandardError("  what():  ");
    writeToStandardError(e.what());
    writeToStandardError("\n");
  } catch (...) {
  }
}

// Reaches the hand-over first, without a lock or an allocation; the
// description follows it.
[[noreturn]] void onTerminate() {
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
  describeUncaughtException();
  endProcessWith(SIGABRT);
}

// While a crash on another thread is under way (claimed or about to be),
// waits for it to end the process, and never returns: a hand-over that
// outlasts its limit and the grace period has the crash's signal end the
// process here. Returns at once when no crash is under way, and on the
// thread that hands one over. The wait is one system call with a relative
// time and no reading of the clock: the dump writer stops this thread
// there, in the C library's wrapper, through which a debugger unwinds,
// never inside the clock's code in the vdso, where it may not.
void waitForHandOverToEnd() {
  if (!g_crashUnderWay.load() || g_crashingThread.load() == threadId()) return;
  timespec left{static_cast<time_t>(g_limitSeconds.load() + kExitGraceSeconds), 0};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
  const int sig = g_crashSignal.load();
  endProcessWith(sig != 0 ? sig : SIGABRT);
}

// The exiting thread, held by a crash on another thread.
void onHoldSignal(int) {
  const int savedErrno = errno;
  waitForHandOverToEnd();
  errno = savedErrno;
}

// exit and quick_exit run this on the exiting thread. It names the thread,
// so that a crash on another thread from here to the end of the process
// holds it (the exit handlers and static destructors that run after this
// hook included), then waits for a crash already under way. The name is
// stored before the crash is looked for, and a crash is under way before
// it reads the name: one of the two always sees the other.
void holdExitDuringHandOver() {
  if (getpid() != g_ownerProcess.load()) return;
  takeSignal(kHoldSignal, onHoldSignal, SA_ONSTACK);
  g_exitingThread = threadId();
  waitForHandOverToEnd();
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A crashing thread is never held: it is the one that ends the process.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, kHoldSignal);
  for (int sig : kCrashSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace

UnhandledCrashFilter removeUnhandledCrashFilter() { return g_filter.exchange(nullptr); }

void setPauseBeforeClaimForTesting(int64_t milliseconds) { g_pauseBeforeClaimMs = milliseconds; }

UnhandledCrashFilter setUnhandledCrashFilter(UnhandledCrashFilter filter, int64_t limitSeconds) {
  if (filter == nullptr) return removeUnhandledCrashFilter();
  std::lock_guard<std::mutex> hold(g_setupLock);
  const pid_t self = getpid();
  if (g_ownerProcess.load() != self) {
    // A child of fork that sets the filter again: a crash or an exit of
    // its parent's threads is not its own.
    g_crashUnderWay = false;
    g_crashingThread = 0;
    g_crashSignal = 0;
    g_exitingThread = 0;
    g_ownerProcess = self;
  }
  g_limitSeconds = std::max<int64_t>(limitSeconds, 0);
  installThreadAltStack();
  unblockCrashSignals();
  installSignalHandlers();
  if (!g_exitHooksRegistered) {
    std::atexit(holdExitDuringHandOver);
    std::at_quick_exit(holdExitDuringHandOver);
    g_exitHooksRegistered = true;
  }
  return g_filter.exchange(filter);
}

}  // namespace platform
