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
#include <cstdio>
#include <cstdlib>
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
// The thread whose crash is handed over; 0 until the first crash.
std::atomic<pid_t> g_crashingThread{0};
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

// Runs the filter on the crashing thread. Returns at once when the crash
// gets the default handling; never returns for a second crashing thread.
void handOver(int sig, siginfo_t* info, void* context) {
  const pid_t thread = threadId();
  const UnhandledCrashFilter filter = g_filter.load();
  if (filter == nullptr || getpid() != g_ownerProcess.load()) return;
  pid_t expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, thread)) {
    // A crash inside the filter ends the process; any other waits for the
    // first crash's hand-over to end it.
    if (expected == thread) return;
    for (;;) pause();
  }
  g_crash.signalInfo = reinterpret_cast<uintptr_t>(info);
  g_crash.context = reinterpret_cast<uintptr_t>(context);
  g_crash.threadId = static_cast<uint32_t>(thread);
  g_crash.signal = sig;
  filter(&g_crash);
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
  if (filter == nullptr) return g_filter.exchange(nullptr);
  std::lock_guard<std::mutex> hold(g_setupLock);
  g_ownerProcess = getpid();
  installThreadAltStack();
  installSignalHandlers();
  return g_filter.exchange(filter);
}

}  // namespace platform
