// StartLock: the lock a starter holds while it checks whether a program or
// service runs and starts it when it does not, so that two starters never
// both see it stopped and both start it. The system lets go of it when its
// holder ends, however it ends.
//
// The locks of a registry store are files of mode 0600 in its lock folder,
// <store root>/.locks, of mode 0700 and owned by the store's owner: only
// that user (and root) can open them, so no other user of the machine can
// take one and hold the owner's starts back. Root taking a lock in another
// user's store works through descriptors it checked: the lock folder it
// makes is opened without following a link, checked to be the root-owned
// folder just made and given to the owner through its descriptor; a lock
// file is given away only when this call made it; nothing outside the lock
// folder is changed, whatever the owner puts in its place meanwhile. storeLockFile is the lock of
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
#include <optional>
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
  // lock folder or file is refused (flaw() says why) or the caller is
  // neither the store's owner nor root (flaw() kNotOwner: the locks are the
  // owner's alone), else why the lock folder or file could not be made,
  // opened or locked (the system's errno); 0 when held.
  int error() const { return error_; }

  // What is wrong with the lock folder or lock file that was refused.
  enum class Flaw {
    kNone,
    kNotOwner,      // the caller is neither the store's owner nor root
    kLink,          // a symbolic link stands there
    kNotFolder,     // the lock folder is no folder
    kNotFile,       // the lock file is no plain file
    kOtherOwner,    // it belongs to another user than the store's owner
    kOpenToOthers,  // its group or others have rights on it
    kOtherNames,    // the lock file has other names (hard links)
  };
  Flaw flaw() const { return flaw_; }
  // The lock folder, or the lock file, that was refused or could not be
  // made or opened; empty when held or while another holds it.
  const std::string& refused() const { return refused_; }

  // A small file beside the locks, `file` naming it in the lock folder as
  // the lock files are named: written whole (replacing what it held) and
  // read through the lock folder checked as for a lock, under the same
  // rules (made when missing and given to the store's owner when root makes
  // it; refused when it is not the owner's own plain file with one name).
  // False, or nullopt, with errno set (EACCES when refused).
  static bool writeFileBeside(const std::string& file, const std::string& text);
  static std::optional<std::string> readFileBeside(const std::string& file);

  // The process that holds the lock of `file`, as the system's lock table
  // (/proc/locks) names it; 0 when the lock is free or the holder is not
  // known.
  static uint32_t holder(const std::string& file);

 private:
  bool tryLock(const std::string& file);

  int fd_ = -1;
  int error_ = 0;
  Flaw flaw_ = Flaw::kNone;
  std::string refused_;
};

}  // namespace platform
