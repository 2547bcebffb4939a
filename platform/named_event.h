// Named events: the stand-in for CreateEventW/OpenEventW/SetEvent and
// WaitForSingleObject on an auto-reset event, on a POSIX named semaphore.
//
// Names are wide texts; posixObjectName() turns them into the semaphore's
// name. The creator makes the object exclusively with mode 0600 and removes
// the name when it closes it, so nothing is left in /dev/shm.
//
// Thread-safety: set() and wait() may be called from any thread of any
// process that has the event open.
#pragma once

#include <limits.h>
#include <semaphore.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// "/" + the name as UTF-8 with every "/" replaced by "_". POSIX names have
// exactly one leading slash and no other.
std::string posixObjectName(const std::wstring& name);

// The file that holds a named object, as the C library names it:
// "/dev/shm/" + kind ("sem." for a semaphore, "" for shared memory) + the
// POSIX name without its slash, written into path. False, with path empty,
// when it does not fit `room` bytes.
bool sharedObjectPath(const char* kind, const std::wstring& name, char* path, size_t room);

// Creates the file at a path that sharedObjectPath made, afresh (a stale
// one of a process that had the same id goes first), exclusively, with
// mode 0600: its descriptor, or -1 with errno set (ENAMETOOLONG for the
// empty path of a name that did not fit). System calls only, so a crash
// handler may call it.
int createSharedObjectFile(const char* path);

// WaitForSingleObject's INFINITE.
constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

class NamedEvent {
 public:
  enum class WaitResult { kSignalled, kTimedOut, kFailed };

  // Creates a new event, not signalled. Null with errno set when it cannot
  // be created, EEXIST when the name is taken.
  static std::unique_ptr<NamedEvent> create(const std::wstring& name);
  // Opens an existing event; null with errno set (ENOENT when there is none).
  static std::unique_ptr<NamedEvent> open(const std::wstring& name);
  // Removes a name left behind by a creator that never closed it; true when
  // there was one.
  static bool remove(const std::wstring& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Sets the event. Setting a set event leaves it set once (auto-reset: one
  // waiter takes it). False with errno on failure.
  bool set();
  // Takes the event when it is set, waiting at most timeoutMs
  // (kInfiniteWait: no limit; 0: only a test).
  WaitResult wait(uint32_t timeoutMs);

 private:
  NamedEvent(sem_t* sem, std::string name, bool owner);

  sem_t* sem_;
  std::string name_;
  bool owner_;
};

// The event as a signal handler makes it (the crash hand-over, on the
// crashing thread): sem_open allocates and takes a lock, so the handler
// makes the same object itself, with system calls only. prepare() runs
// beforehand and may allocate; the other calls are async-signal-safe. The
// object is the file sem_open makes for the name, holding a process-shared
// semaphore of value 0, so NamedEvent::open finds it. Owner semantics as
// for NamedEvent::create. One thread uses an object at a time.
class SignalSafeEvent {
 public:
  SignalSafeEvent() = default;
  SignalSafeEvent(const SignalSafeEvent&) = delete;
  SignalSafeEvent& operator=(const SignalSafeEvent&) = delete;

  // Names the event; false when the name does not fit a path (create then
  // fails with ENAMETOOLONG).
  bool prepare(const std::wstring& name);
  // Removes a name left behind by a killed creator, then creates the event
  // exclusively, not set. False with errno set.
  bool create();
  // As NamedEvent::set. REQUIRES: created.
  bool set();
  // Unmaps the event and removes its name; nothing when not created.
  void close();

 private:
  // A longer name cannot be a file name (NAME_MAX) anyway.
  char path_[sizeof "/dev/shm/sem." + NAME_MAX] = {};
  sem_t image_{};  // a fresh semaphore as sem_open writes it into the file
  sem_t* sem_ = nullptr;
};

}  // namespace platform
