#include "platform/thread_signal_stacks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

#include "platform/unhandled_crash.h"

namespace platform {
namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

class ThreadAltStack {
 public:
  ThreadAltStack() : memory_(installThreadAltStack()) {}
  ~ThreadAltStack() { removeThreadAltStack(memory_); }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* memory_;
};

void* startWithAltStack(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  std::free(raw);
  ThreadAltStack altStack;
  // A thread started with every signal blocked (GLib's worker is one)
  // would meet a fault with the kernel's default action.
  unblockCrashSignals();
  return start.routine(start.arg);
}

// The pthread_create this one stands in front of: a sanitizer's
// interceptor when one is loaded (it registers the thread with the
// sanitizer and then calls the C library), else the C library's.
PthreadCreate nextPthreadCreate() {
  static const PthreadCreate next = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create");
    if (symbol == nullptr) symbol = dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.34");
    if (symbol == nullptr) symbol = dlsym(RTLD_NEXT, "pthread_create");
    return reinterpret_cast<PthreadCreate>(symbol);
  }();
  return next;
}

}  // namespace
}  // namespace platform

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* arg) {
  const platform::PthreadCreate next = platform::nextPthreadCreate();
  auto* start = static_cast<platform::ThreadStart*>(std::malloc(sizeof(platform::ThreadStart)));
  if (start == nullptr) return next(thread, attributes, routine, arg);
  start->routine = routine;
  start->arg = arg;
  const int rc = next(thread, attributes, platform::startWithAltStack, start);
  if (rc != 0) std::free(start);
  return rc;
}
