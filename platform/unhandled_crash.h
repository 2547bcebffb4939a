// Unhandled crashes: the stand-in for SetUnhandledExceptionFilter.
//
// A crash is a fault signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or SIGABRT
// reaching the process, or std::terminate (an exception that leaves a
// thread unhandled). The signal handlers run on alternate signal stacks:
// the thread that sets the first filter gets one; so does every thread of a
// program linked with thread_signal_stacks (thread_signal_stacks.h), so a
// stack overflow is caught on any thread.
//
// Setting a filter starts no thread and reserves nothing. The filter runs on
// the crashing thread, inside the signal handler (on its alternate stack):
// the crashed thread may hold any lock, the allocator's included, so a
// filter may only make system calls and use what it prepared beforehand
// (the crash handler does exactly that, common/crash_handler.h). When the
// filter returns, the process ends with the crash's signal (SIGABRT for
// std::terminate), so its parent sees the real cause: the handler sends it
// to the crashing thread with its default action and never returns into
// the code that crashed, whether or not the faulting instruction would
// fault again (a page made readable meanwhile would let the thread run on
// after its dump).
//
// Only the first crash reaches the filter: the first crashing thread claims
// the hand-over for good, and that claim alone decides. Another thread that
// crashes afterwards waits until the process ends, whether or not the
// filter has removed itself meanwhile; the claiming thread crashing again
// (inside the filter) ends the process with the default handling. A crash
// while no filter is set and a crash in a forked child get the default
// handling too. A forked child that sets a filter again starts afresh: a
// crash its parent was handing over, or an exit under way there, is not
// its own. std::terminate reaches the filter without taking a lock or
// allocating; it writes the standard library's message only afterwards,
// with write(2).
//
// A crash never ends as a normal exit. A crash is under way from the first
// instruction of its handler on, before it claims the hand-over: from then
// on the process ends with a crash's signal. Setting a filter registers an
// exit hook with atexit and at_quick_exit. While a crash on another thread
// is under way, a thread that calls exit or quick_exit (or returns from
// main) waits in that hook for the crash to end the process. The hook also
// names the exiting thread: a crash on another thread after it (in a later
// exit handler, a static destructor, a library's destructor) first holds
// the exiting thread where it is, with SIGURG, whose handler the hook sets
// and which waits the same way, so the exit cannot end the process while
// the crash is handed over, however long the crashing thread takes to
// claim it. Either wait is bounded by the hand-over's limit, given with
// the filter, and a grace period; a hand-over that outlasts both has the
// waiting thread end the process with the crash's signal itself. _exit and
// _Exit bypass the hook, and a crash after the exiting thread has entered
// the kernel's exit loses to it.
//
// The first process of a pid namespace (a container's entry point without
// an init) ignores a default-action signal it sends itself. There the
// crash's signal comes from a real fault of its kind (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL), so the parent still sees it; SIGABRT, which no fault
// raises, ends such a process with exit code 134 (128 + SIGABRT).
//
// A fault on a thread that blocks its signal reaches no handler: the
// kernel gives it the default action. So setting a filter unblocks the
// five crash signals on the calling thread, and every thread of a program
// linked with thread_signal_stacks unblocks them as it starts.
#pragma once

#include <cstdint>

namespace platform {

// The crash as the filter gets it: the stand-in for EXCEPTION_POINTERS. The
// record and what it points to stay valid in the crashing process while the
// filter runs, so another process may read them from there. threadId is the
// thread that runs the filter.
struct CrashPointers {
  uint64_t signalInfo;  // address of the siginfo_t
  uint64_t context;     // address of the ucontext_t: the registers at the crash
  uint32_t threadId;    // kernel id of the crashing thread
  int32_t signal;
};
static_assert(sizeof(CrashPointers) == 24, "read by other processes");

// The return value is ignored: the process always ends afterwards.
using UnhandledCrashFilter = long (*)(CrashPointers* crash);

// Sets the filter and returns the previous one; null restores the default
// handling (as removeUnhandledCrashFilter). Setting a filter (re)installs
// the handlers for the five signals and std::terminate, gives the calling
// thread an alternate stack, unblocks the crash signals on it and
// registers the exit hooks (once). limitSeconds: the longest the filter
// runs, the bound of the exit hooks' wait. Thread-safe.
UnhandledCrashFilter setUnhandledCrashFilter(UnhandledCrashFilter filter, int64_t limitSeconds);
// Removes the filter and returns it. Async-signal-safe: the filter itself
// may call it.
UnhandledCrashFilter removeUnhandledCrashFilter();

// For tests: a crashing thread sleeps this long between its handler's
// entry and its claim of the hand-over, as a busy machine may keep it
// there; 0 (the default) for none. Set it before the crash.
void setPauseBeforeClaimForTesting(int64_t milliseconds);

// Unblocks SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on the calling
// thread. Async-signal-safe.
void unblockCrashSignals();

// Gives the calling thread an alternate signal stack unless it has one
// already (a sanitizer's, for instance). Returns the mapping to pass to
// removeThreadAltStack when the thread ends, or null when nothing was
// installed.
void* installThreadAltStack();
// Switches the calling thread's alternate stack off and unmaps it; null
// does nothing.
void removeThreadAltStack(void* memory);

}  // namespace platform
