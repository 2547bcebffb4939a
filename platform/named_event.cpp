/*
 * Implements named events on POSIX named semaphores in two ways. NamedEvent goes through sem_open
 * with the name posixObjectName gives. It unlinks that name on destruction only when it created
 * it. SignalSafeEvent builds the same /dev/shm file by hand: prepare computes the path and
 * initialises a process-shared semaphore image, and create writes that image into a fresh file and
 * maps it. set and close then work on the mapping without allocating. Both set functions read the
 * count before posting, so a set event stays at one.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

// Example: kind "sem." and name L"a/b" give the POSIX name "/a_b", whose slash substr(1) drops, so
// the path is "/dev/shm/sem.a_b". The size test leaves room for the terminator, so at most room-1
// characters fit.
bool sharedObjectPath(const char* kind, const std::wstring& name, char* path, size_t room) {
  // The folder the C library keeps named semaphores and shared memory in.
  const std::string full = std::string("/dev/shm/") + kind + posixObjectName(name).substr(1);
  path[0] = '\0';
  if (full.size() >= room) return false;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return true;
}

int createSharedObjectFile(const char* path) {
  // An empty path is how sharedObjectPath marks a name that did not fit, so it is reported as
  // ENAMETOOLONG instead of being opened.
  if (path[0] == '\0') {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Unlinking first clears a leftover file so that O_EXCL can succeed. O_NOFOLLOW refuses a
  // symbolic link at the final name, and O_CLOEXEC keeps the descriptor out of programs this
  // process executes.
  unlink(path);
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string posixObjectName(const std::wstring& name) {
  std::string result = "/" + wideToUtf8(name);
  // Starting at 1 keeps the leading slash just added. An empty name gives "/".
  for (size_t i = 1; i < result.size(); ++i) {
    if (result[i] == '/') result[i] = '_';
  }
  return result;
}

NamedEvent::NamedEvent(sem_t* sem, std::string name, bool owner)
    : sem_(sem), name_(std::move(name)), owner_(owner) {}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::wstring& name) {
  std::string posixName = posixObjectName(name);
  // O_EXCL makes a taken name fail with EEXIST. The owner flag depends on this: only the process
  // that really made the name unlinks it.
  sem_t* sem = sem_open(posixName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, std::move(posixName), true));
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::wstring& name) {
  std::string posixName = posixObjectName(name);
  // Flags of 0 only open an existing semaphore, so a missing one fails with ENOENT and nothing is
  // created.
  sem_t* sem = sem_open(posixName.c_str(), 0);
  if (sem == SEM_FAILED) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(sem, std::move(posixName), false));
}

bool NamedEvent::remove(const std::wstring& name) {
  return sem_unlink(posixObjectName(name).c_str()) == 0;
}

NamedEvent::~NamedEvent() {
  // errno is restored so that destroying an event does not overwrite an error the caller is about
  // to read.
  const int saved = errno;
  sem_close(sem_);
  if (owner_) sem_unlink(name_.c_str());
  errno = saved;
}

bool NamedEvent::set() {
  // A semaphore counts; an event is only set or not. The one setter of a
  // hand-over never races with itself, so a test before the post keeps the
  // count at one.
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0) return false;
  if (value > 0) return true;
  return sem_post(sem_) == 0;
}

NamedEvent::WaitResult NamedEvent::wait(uint32_t timeoutMs) {
  int rc;
  if (timeoutMs == kInfiniteWait) {
    do {
      rc = sem_wait(sem_);
    } while (rc != 0 && errno == EINTR);
  } else {
    timespec deadline{};
    // The deadline is absolute on CLOCK_MONOTONIC, so changes to wall-clock time neither shorten
    // nor stretch the wait. Example: 1500 ms adds 1 s and 500,000,000 ns. If the clock's
    // nanoseconds were 700,000,000, the sum 1,200,000,000 carries one second and leaves
    // 200,000,000.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // Retrying after EINTR with the same absolute deadline keeps the total wait at timeoutMs
    // however many signals arrive. A timeout of 0 gives a deadline already reached, so the call
    // only tests.
    do {
      rc = sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return WaitResult::kSignalled;
  return errno == ETIMEDOUT ? WaitResult::kTimedOut : WaitResult::kFailed;
}

bool SignalSafeEvent::prepare(const std::wstring& name) {
  // pshared 1 with value 0 makes the image a process-shared, unset semaphore. That is the state
  // the file must hold for another process's sem_open to see an unset event.
  sem_init(&image_, 1, 0);
  return sharedObjectPath("sem.", name, path_, sizeof path_);
}

bool SignalSafeEvent::create() {
  const int fd = createSharedObjectFile(path_);
  if (fd < 0) return false;
  void* mapped = MAP_FAILED;
  // Writing the image gives the file its length before it is mapped; touching a mapping past the
  // end of a file raises SIGBUS. mmap runs only when the whole image was written.
  if (write(fd, &image_, sizeof image_) == static_cast<ssize_t>(sizeof image_)) {
    mapped = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // errno is taken before close can change it, so a failed write or mmap reports its own error.
  // Once mapped, the descriptor is no longer needed.
  const int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) {
    // A failed create removes its half-made file so that the name is not left behind.
    unlink(path_);
    errno = error;
    return false;
  }
  sem_ = static_cast<sem_t*>(mapped);
  return true;
}

bool SignalSafeEvent::set() {
  // sem_getvalue and sem_post are atomic operations and a futex call.
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0) return false;
  if (value > 0) return true;
  return sem_post(sem_) == 0;
}

void SignalSafeEvent::close() {
  // Before a successful create, sem_ is null and close does nothing, so it may follow a failed
  // prepare or create.
  if (sem_ == nullptr) return;
  const int saved = errno;
  munmap(sem_, sizeof(sem_t));
  unlink(path_);
  sem_ = nullptr;
  errno = saved;
}

}  // namespace platform
