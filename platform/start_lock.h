// StartLock: the lock a starter holds while it checks whether a program or
// service runs and starts it when it does not, so that two starters never
// both see it stopped and both start it. The system lets go of it when its
// holder ends, however it ends.
//
// The locks of a registry store are files of mode 0600 in its lock folder,
// <store root>/.locks, of mode 0700 and owned by the store's owner: only
// that user (and root) can open them, so no other user of the machine can
// take one and hold the owner's starts back. storeLockFile is the lock of
// every service start of the store; programLockFile that of one program
// file, named by its device and inode, so that every path to the file
// shares it.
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
  // The lock of every service start of the store at `storeRoot`.
  static std::string storeLockFile(const std::string& storeRoot);
  // The lock of the program file `program` in the store at `storeRoot`;
  // empty, with errno set, when the program file cannot be found.
  static std::string programLockFile(const std::string& storeRoot, const std::string& program);

  // Takes the lock of `file` (one of the above) when it is free, without
  // waiting. The lock folder is made when missing, and the file too.
  explicit StartLock(const std::string& file);
  // Takes the lock of `file`; while another holds it, tries again after
  // each pause(ms) until `patienceMs` have passed.
  StartLock(const std::string& file, uint32_t patienceMs,
            const std::function<void(uint32_t ms)>& pause);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why it is not held: EWOULDBLOCK while another holds it; EACCES when the
  // lock folder or file is not the store owner's own (or the caller is
  // not that owner), else why the file could not be opened or locked; 0
  // when held.
  int error() const { return error_; }

  // The process that holds the lock of `file`, as the system's lock table
  // (/proc/locks) names it; 0 when the lock is free or the holder is not
  // known.
  static uint32_t holder(const std::string& file);

 private:
  bool tryLock(const std::string& file);

  int fd_ = -1;
  int error_ = 0;
};

}  // namespace platform
