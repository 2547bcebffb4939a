// The lock for read-modify-write of one key's values (internal to the
// store). The protocol is QLockFile's, on the file QSettings locks for the
// same key (".values.lock" in the key's folder): the holder creates the file
// exclusively and holds flock() on it until it removes it; waiters sleep in
// flock() on the holder's file instead of polling. A lock file left by a
// writer that died (its process is gone, or it is older than 30 seconds and
// nobody holds it) is removed by the next writer. Every call works in the
// key's open folder, never by path, and follows no link at the lock's name.
#pragma once

#include <sys/types.h>

namespace platform::registry_detail {

class KeyLock {
 public:
  // The lock of the key whose folder is open as `folder` (the lock keeps a
  // descriptor of its own); not taken yet. A lock file it makes goes to
  // user `owner` and group `group` when given (root writing in another
  // user's store).
  explicit KeyLock(int folder, uid_t owner = static_cast<uid_t>(-1),
                   gid_t group = static_cast<gid_t>(-1));
  // Lets go (removes the lock file while still holding it).
  ~KeyLock();
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

  // Blocks until the lock is ours; false (errno set) when it cannot be.
  bool acquire();

 private:
  bool waitForHolder();

  int folder_ = -1;
  uid_t owner_;
  gid_t group_;
  int fd_ = -1;
};

}  // namespace platform::registry_detail
