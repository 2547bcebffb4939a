// Preloaded into WebCgiGate by the crash test's Apache (LD_PRELOAD): the
// program's first connect(), on its way to a back end in the middle of a
// request, writes through a null pointer instead. Just before, it writes the
// wall-clock time in nanoseconds into the file named after its process id
// in the folder VELMO_TEST_CRASH_TIMES. Other programs connect as usual.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void recordCrashTime() {
  const char* folder = std::getenv("VELMO_TEST_CRASH_TIMES");
  if (folder == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::string path = std::string(folder) + "/" + std::to_string(getpid());
  const std::string text = std::to_string(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) _exit(73);
  close(fd);
}

__attribute__((noinline)) void crashInsideRequest() {
  recordCrashTime();
  volatile int* volatile pointer = nullptr;
  *pointer = 42;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                              socklen_t length) {
  if (std::strcmp(program_invocation_short_name, "WebCgiGate") == 0) crashInsideRequest();
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  return next(fd, address, length);
}
