// Named shared memory: the stand-in for a paging-file backed file mapping
// (CreateFileMappingW with INVALID_HANDLE_VALUE, OpenFileMappingW,
// MapViewOfFile, UnmapViewOfFile), on POSIX shared memory.
//
// Names follow posixObjectName() (named_event.h). The creator makes the
// object exclusively with mode 0600, zero-filled, its space allocated
// (fallocate: a full /dev/shm fails the creation with ENOSPC, never a later
// write through a view with SIGBUS), and removes the name when it closes
// it.
//
// Thread-safety: one object per thread; views may be used from any thread.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A mapped view of the whole object; unmapped by the destructor.
class SharedMemoryView {
 public:
  SharedMemoryView(void* data, size_t size) : data_(data), size_(size) {}
  ~SharedMemoryView();
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(data_); }
  size_t size() const { return size_; }

 private:
  void* data_;
  size_t size_;
};

class SharedMemory {
 public:
  // Creates a new zero-filled object of `size` bytes for reading and
  // writing. Null with errno set on failure (EEXIST when the name is taken).
  static std::unique_ptr<SharedMemory> create(const std::wstring& name, size_t size);
  // Opens an existing object; null with errno set (ENOENT when none).
  static std::unique_ptr<SharedMemory> open(const std::wstring& name, bool writable);
  // Removes a name left behind by a creator that never closed it.
  static bool remove(const std::wstring& name);

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  size_t size() const { return size_; }
  // Maps the whole object (MapViewOfFile with size 0). Writing needs an
  // object opened writable. Null with errno set on failure.
  std::unique_ptr<SharedMemoryView> map(bool writable) const;

 private:
  SharedMemory(int fd, size_t size, std::string name, bool owner, bool writable);

  int fd_;
  size_t size_;
  std::string name_;
  bool owner_;
  bool writable_;
};

// Shared memory as a signal handler makes it (the crash hand-over, on the
// crashing thread), with system calls only: the object SharedMemory::create
// makes for the name, so SharedMemory::open finds it. prepare() runs
// beforehand and may allocate; the other calls are async-signal-safe. One
// thread uses an object at a time.
class SignalSafeSharedMemory {
 public:
  SignalSafeSharedMemory() = default;
  SignalSafeSharedMemory(const SignalSafeSharedMemory&) = delete;
  SignalSafeSharedMemory& operator=(const SignalSafeSharedMemory&) = delete;

  // Names the object and gives its size; false when the name does not fit
  // a path (create then fails with ENAMETOOLONG).
  bool prepare(const std::wstring& name, size_t size);
  // Removes a name left behind by a killed creator, then creates the object
  // exclusively, mode 0600, zero-filled, its space allocated. False with
  // errno set (ENOSPC on a full /dev/shm).
  bool create();
  // Maps the whole object for writing; null with errno set.
  uint8_t* map() const;
  void unmap(uint8_t* data) const;
  // Closes the object and removes its name; nothing when not created.
  void close();

 private:
  // A longer name cannot be a file name (NAME_MAX) anyway.
  char path_[sizeof "/dev/shm/" + NAME_MAX] = {};
  size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace platform
