// The lock for read-modify-write of one key's values (internal to the
// store). The protocol is QLockFile's, on the file QSettings locks for the
// same key (".values.lock" in the key's folder): the holder creates the file
// exclusively and holds flock() on it until it removes it; waiters sleep in
// flock() on the holder's file instead of polling. A lock file left by a
// writer that died (its process is gone, or it is older than 30 seconds and
// nobody holds it) is removed by the next writer.
#pragma once

#include <string>

namespace platform::registry_detail {

class KeyLock {
 public:
  // The lock of the key whose folder is `folder`; not taken yet.
  explicit KeyLock(const std::string& folder);
  // Lets go (removes the lock file while still holding it).
  ~KeyLock();
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

  // Blocks until the lock is ours; false (errno set) when it cannot be.
  bool acquire();

 private:
  bool waitForHolder();

  std::string path_;
  int fd_ = -1;
};

}  // namespace platform::registry_detail
