/*
 * Wraps POSIX shared memory objects. create makes a new object exclusively with its space
 * allocated, open finds an existing one and takes its size from fstat, and map hands out views
 * that unmap themselves when destroyed. Only the creating handle unlinks the name, in its
 * destructor. SignalSafeSharedMemory keeps its path, size and descriptor in fixed fields, so after
 * prepare its create, map, unmap and close make system calls only. Destructors and close put errno
 * back, so cleanup between a failing call and the caller's errno check leaves the error intact.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/named_event.h"

namespace platform {

SharedMemoryView::~SharedMemoryView() {
  // munmap can overwrite errno even when it succeeds, so the value is restored for a caller still
  // reading an earlier error.
  const int saved = errno;
  munmap(data_, size_);
  errno = saved;
}

SharedMemory::SharedMemory(int fd, size_t size, std::string name, bool owner, bool writable)
    : fd_(fd), size_(size), name_(std::move(name)), owner_(owner), writable_(writable) {}

std::unique_ptr<SharedMemory> SharedMemory::create(const std::wstring& name, size_t size) {
  std::string posixName = posixObjectName(name);
  // O_EXCL turns a taken name into EEXIST instead of sharing someone else's object, and 0600 keeps
  // it to this user.
  const int fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Space really taken now: a sparse object on a full /dev/shm would fault
  // when its pages are first written.
  if (const int error = posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    // posix_fallocate returns its error instead of setting errno, and close and shm_unlink below
    // may change errno, so the error is kept here.
    const int saved = error;
    close(fd);
    // The name is unlinked because this call made it; without this, a failed create would leave an
    // empty object that blocks the next create.
    shm_unlink(posixName.c_str());
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(
      new SharedMemory(fd, size, std::move(posixName), true, true));
}

std::unique_ptr<SharedMemory> SharedMemory::open(const std::wstring& name, bool writable) {
  std::string posixName = posixObjectName(name);
  // The mode is ignored without O_CREAT; a read-only descriptor makes mmap with PROT_WRITE fail
  // later.
  const int fd = shm_open(posixName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The size comes from the object itself, so a handle opened on an object created with 1056 bytes
  // maps exactly 1056.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(
      new SharedMemory(fd, static_cast<size_t>(st.st_size), std::move(posixName), false, writable));
}

bool SharedMemory::remove(const std::wstring& name) {
  return shm_unlink(posixObjectName(name).c_str()) == 0;
}

SharedMemory::~SharedMemory() {
  const int saved = errno;
  close(fd_);
  // Only the creator unlinks; views already mapped stay valid after the name and descriptor are
  // gone.
  if (owner_) shm_unlink(name_.c_str());
  errno = saved;
}

std::unique_ptr<SharedMemoryView> SharedMemory::map(bool writable) const {
  // Fails early with the same EACCES a write mapping of a read-only descriptor would give.
  if (writable && !writable_) {
    errno = EACCES;
    return nullptr;
  }
  // mmap rejects a zero length. An object opened between the creator's shm_open and
  // posix_fallocate still has size 0.
  if (size_ == 0) {
    errno = EINVAL;
    return nullptr;
  }
  void* data =
      mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::make_unique<SharedMemoryView>(data, size_);
}

bool SignalSafeSharedMemory::prepare(const std::wstring& name, size_t size) {
  size_ = size;
  return sharedObjectPath("", name, path_, sizeof path_);
}

bool SignalSafeSharedMemory::create() {
  const int fd = createSharedObjectFile(path_);
  if (fd < 0) return false;
  // fallocate, not ftruncate: on a full /dev/shm a sparse block would fail
  // only when the handler writes it, with SIGBUS inside the crash handler.
  if (fallocate(fd, 0, 0, static_cast<off_t>(size_)) != 0) {
    // close and unlink may overwrite errno, so the fallocate error is saved first.
    const int error = errno;
    ::close(fd);
    unlink(path_);
    errno = error;
    return false;
  }
  // fd_ is set only on success, so close() after a failed create stays a no-op and unlinks
  // nothing.
  fd_ = fd;
  return true;
}

uint8_t* SignalSafeSharedMemory::map() const {
  // MAP_SHARED makes the handler's writes land in the object that SharedMemory::open later reads.
  void* data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  return data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
}

// Uses the stored size, so data must come from map() on this same object.
void SignalSafeSharedMemory::unmap(uint8_t* data) const { munmap(data, size_); }

void SignalSafeSharedMemory::close() {
  if (fd_ < 0) return;
  const int saved = errno;
  ::close(fd_);
  unlink(path_);
  // Resetting to -1 makes a second close() return at once instead of closing a reused descriptor
  // or unlinking again.
  fd_ = -1;
  errno = saved;
}

}  // namespace platform
