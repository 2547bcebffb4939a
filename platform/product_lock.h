// Named mutexes that only mark a running product (CreateMutexW by the
// product, OpenMutexW by whoever asks whether it runs), as lock files.
//
// The lock file of a name is <folder>/<encoded name>.lock, the folder being
// VELMO_RUN_DIR, else /run/velmo. The name is kept readable: letters, digits,
// '.', '_' and '-' stay, every other byte of its UTF-8 form becomes %XX, so
// distinct names never share a file and no name can leave the folder.
//
// A holder keeps a shared flock on the file for as long as it lives; the
// kernel drops it when the holder ends, even by a crash, so a file left
// behind never counts as a running product. Files are never removed: a
// removal could race with a holder that has just opened the old file.
//
// Thread-safety: any thread may probe; a ProductLock is used by one thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The folder of the lock files (VELMO_RUN_DIR, else kDefaultRunDir).
std::string productLockFolder();
constexpr const char* kDefaultRunDir = "/run/velmo";

// The lock file that stands for the named mutex `name`.
std::string productLockPath(const std::wstring& name);

// Holds the named mutex for its lifetime (a running product's
// CreateMutexW). Several holders of one name may coexist, as several handles
// of one mutex do.
class ProductLock {
 public:
  // Creates the folder and the file when needed (folder mode 0755, file
  // mode 0644 so that other users can probe).
  explicit ProductLock(const std::wstring& name);
  ~ProductLock();
  ProductLock(ProductLock&& other) noexcept;
  ProductLock& operator=(ProductLock&& other) noexcept;
  ProductLock(const ProductLock&) = delete;
  ProductLock& operator=(const ProductLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The error code of a failed construction; 0 while held.
  uint32_t error() const { return error_; }

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// OpenMutexW(READ_CONTROL, FALSE, name) succeeding: true while some process
// holds the name. Never creates a file or a folder.
bool productLockHeld(const std::wstring& name);

}  // namespace platform
