// StartLock: the lock a starter holds while it checks whether a program or
// service runs and starts it when it does not, so that two starters never
// both see it stopped and both start it. Every process that locks the same
// file (flock on the program file, or on a folder) shares it; the system
// lets go of it when its holder ends, however it ends.
//
// No wait for it is without a bound: a holder that is stopped (in a
// debugger, by SIGSTOP) keeps it for as long as it is stopped. A starter
// tries once, or tries again after each pause of its own (an event loop's,
// so that a window keeps answering) until its patience runs out, and can
// then name the holder.
//
// Thread-safety: one object per starter; the calls may be made from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

class StartLock {
 public:
  // Takes the lock of `path` (a file or folder that exists) when it is
  // free, without waiting.
  explicit StartLock(const std::string& path);
  // Takes the lock of `path`; while another holds it, tries again after
  // each pause(ms) until `patienceMs` have passed.
  StartLock(const std::string& path, uint32_t patienceMs,
            const std::function<void(uint32_t ms)>& pause);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why it is not held: EWOULDBLOCK while another holds it, else why
  // `path` could not be opened or locked; 0 when held.
  int error() const { return error_; }

  // The process that holds the lock of `path`, as the system's lock table
  // (/proc/locks) names it; 0 when the lock is free or the holder is not
  // known.
  static uint32_t holder(const std::string& path);

 private:
  bool tryLock(const std::string& path);

  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform
