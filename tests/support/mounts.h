// Test support: folders that fail for a real reason, made with mounts. They
// need a mount namespace of the test's own (own_namespaces.sh; as another
// user than root, inside a user namespace of its own), so nobody outside
// sees them. A mount that cannot be made throws: a failed set-up fails the
// test.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace test_support {

// A folder made read-only for everyone, root included, by a read-only bind
// mount over itself.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::string path) : path_(std::move(path)) {
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind-mount " + path_);
    }
    if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::umount2(path_.c_str(), MNT_DETACH);
      throw std::runtime_error("cannot make " + path_ + " read-only");
    }
  }
  ~ReadOnlyMount() { ::umount2(path_.c_str(), MNT_DETACH); }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

 private:
  std::string path_;
};

// A small file system (tmpfs) mounted over a folder; fill() then takes all
// the space that is left, so the next byte written anywhere in it fails
// with ENOSPC, while files can still be made and renamed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path, int kib = 256) : path_(std::move(path)) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      throw std::runtime_error("cannot mount a small file system on " + path_);
    }
  }
  ~SmallFileSystem() { ::umount2(path_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  void fill() const {
    const std::string filler = path_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + filler);
    static const char block[4096] = {};
    for (size_t size = sizeof block; size > 0; size /= 2) {
      while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
      }
    }
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) throw std::runtime_error("cannot fill " + path_);
  }

 private:
  std::string path_;
};

}  // namespace test_support
