#include "platform/start_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr uint32_t kRetryMs = 50;
constexpr char kLockFolder[] = "/.locks";

using Flaw = StartLock::Flaw;

// What is wrong with the lock folder (or a file in it) for a store whose
// root is `store`: it must be the owner's own, open to nobody else, and a
// file must have no other name.
Flaw flawOf(const struct stat& item, const struct stat& store, bool folder) {
  if (folder ? !S_ISDIR(item.st_mode) : !S_ISREG(item.st_mode)) {
    return folder ? Flaw::kNotFolder : Flaw::kNotFile;
  }
  if (item.st_uid != store.st_uid) return Flaw::kOtherOwner;
  if ((item.st_mode & 077) != 0) return Flaw::kOpenToOthers;
  if (!folder && item.st_nlink != 1) return Flaw::kOtherNames;
  return Flaw::kNone;
}

// Why an item of the lock folder could not be had.
struct Refusal {
  int error = 0;
  Flaw flaw = Flaw::kNone;
  std::string where;
};

bool refuse(Refusal* why, int error, Flaw flaw, std::string where) {
  *why = Refusal{error, flaw, std::move(where)};
  return false;
}

// An item of the lock folder (or the folder) that could not be opened
// (errno says why): refused for what stands there when that is the reason
// (a link, a file for a folder, another user's), else for errno.
bool refuseWhatStands(int at, const std::string& name, const struct stat& store, bool folder,
                      const std::string& where, Refusal* why) {
  const int error = errno;
  struct stat there {};
  if (::fstatat(at, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(why, error, Flaw::kNone, where);
  }
  const Flaw flaw = S_ISLNK(there.st_mode) ? Flaw::kLink : flawOf(there, store, folder);
  return refuse(why, flaw != Flaw::kNone ? EACCES : error, flaw, where);
}

// The lock folder of `file` (a lock file's path), open and checked, made
// when missing; *store receives the store root's status and *name the
// file's name in the folder.
bool openLockFolder(const std::string& file, UniqueFd* folderFd, struct stat* store,
                    std::string* name, Refusal* why) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return refuse(why, ENOENT, Flaw::kNone, file);
  const std::string folder = file.substr(0, slash);
  const size_t rootEnd = folder.rfind('/');
  const std::string root = rootEnd == 0 ? "/" : folder.substr(0, rootEnd);
  const std::string folderName = folder.substr(rootEnd + 1);
  *name = file.substr(slash + 1);
  // The store's root is where its path leads: the operator's choice.
  const UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0 || ::fstat(rootFd.get(), store) != 0) {
    return refuse(why, errno, Flaw::kNone, root);
  }
  const uid_t self = ::geteuid();
  // Another user has no lock of the owner's to take, and makes none.
  if (self != 0 && self != store->st_uid) return refuse(why, EACCES, Flaw::kNotOwner, folder);
  const bool made = ::mkdirat(rootFd.get(), folderName.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return refuse(why, errno, Flaw::kNone, folder);
  folderFd->reset(
      ::openat(rootFd.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd->get() < 0) {
    return refuseWhatStands(rootFd.get(), folderName, *store, true, folder, why);
  }
  struct stat item {};
  if (::fstat(folderFd->get(), &item) != 0) return refuse(why, errno, Flaw::kNone, folder);
  // Root, for another user's store: only the folder it has just made goes
  // to that user, through its descriptor. Whatever the owner put in its
  // place is not root's (a link is not opened), or is a root folder of
  // this store open to nobody else.
  if (made && self != store->st_uid && item.st_uid == self && S_ISDIR(item.st_mode) &&
      (item.st_mode & 077) == 0 && item.st_dev == store->st_dev) {
    if (::fchmod(folderFd->get(), 0700) != 0 ||
        ::fchown(folderFd->get(), store->st_uid, store->st_gid) != 0 ||
        ::fstat(folderFd->get(), &item) != 0) {
      return refuse(why, errno, Flaw::kNone, folder);
    }
  }
  if (const Flaw flaw = flawOf(item, *store, true); flaw != Flaw::kNone) {
    return refuse(why, EACCES, flaw, folder);
  }
  return true;
}

// The file `name` of the checked lock folder `folder`, open with `access`
// (O_RDONLY, O_WRONLY); made when missing and `create`, and then given to
// the store's owner. A file it did not make is used only when it is the
// owner's own plain file with one name; a link is never followed.
int openInLockFolder(int folder, const std::string& name, int access, bool create,
                     const struct stat& store, const std::string& where, Refusal* why) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(create ? ::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | kFlags, 0600)
                     : -1);
  const bool made = fd.get() >= 0;
  if (!made && (!create || errno == EEXIST))
    fd.reset(::openat(folder, name.c_str(), access | kFlags));
  if (fd.get() < 0) return refuseWhatStands(folder, name, store, false, where, why), -1;
  struct stat item {};
  if (made && store.st_uid != ::geteuid() && ::fchown(fd.get(), store.st_uid, store.st_gid) != 0) {
    return refuse(why, errno, Flaw::kNone, where), -1;
  }
  if (::fstat(fd.get(), &item) != 0) return refuse(why, errno, Flaw::kNone, where), -1;
  if (const Flaw flaw = flawOf(item, store, false); flaw != Flaw::kNone) {
    return refuse(why, EACCES, flaw, where), -1;
  }
  return fd.release();
}

// The checked lock folder's file `file`, as openInLockFolder opens it.
int openBeside(const std::string& file, int access, bool create, Refusal* why) {
  UniqueFd folder;
  struct stat store {};
  std::string name;
  if (!openLockFolder(file, &folder, &store, &name, why)) return -1;
  return openInLockFolder(folder.get(), name, access, create, store, file, why);
}

}  // namespace

std::string StartLock::storeLockFile(const std::string& storeRoot) {
  return storeRoot + kLockFolder + "/store.lock";
}

std::string StartLock::programLockFile(const std::string& storeRoot, const std::string& program) {
  struct stat file {};
  if (::stat(program.c_str(), &file) != 0) return {};
  char name[96];
  std::snprintf(name, sizeof name, "/program-%llx-%llu.lock",
                static_cast<unsigned long long>(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  return storeRoot + kLockFolder + name;
}

StartLock::StartLock(const std::string& file) { tryLock(file); }

StartLock::StartLock(const std::string& file, uint32_t patienceMs,
                     const std::function<void(uint32_t ms)>& pause) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  while (!tryLock(file) && error_ == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
    pause(kRetryMs);
  }
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool StartLock::tryLock(const std::string& file) {
  Refusal why;
  UniqueFd fd(openBeside(file, O_RDONLY, true, &why));
  if (fd.get() < 0) {
    error_ = why.error;
    flaw_ = why.flaw;
    refused_ = why.where;
    return false;
  }
  int rc = 0;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  flaw_ = Flaw::kNone;
  refused_.clear();
  if (rc != 0) {
    error_ = errno;
    if (error_ != EWOULDBLOCK) refused_ = file;
    return false;
  }
  fd_ = fd.release();
  error_ = 0;
  return true;
}

bool StartLock::writeFileBeside(const std::string& file, const std::string& text) {
  Refusal why;
  const UniqueFd fd(openBeside(file, O_WRONLY, true, &why));
  if (fd.get() < 0) {
    errno = why.error;
    return false;
  }
  return ::ftruncate(fd.get(), 0) == 0 && writeAll(fd.get(), text);
}

std::optional<std::string> StartLock::readFileBeside(const std::string& file) {
  Refusal why;
  const UniqueFd fd(openBeside(file, O_RDONLY, false, &why));
  if (fd.get() < 0) {
    errno = why.error;
    return std::nullopt;
  }
  return readWholeFile(fd.get());
}

uint32_t StartLock::holder(const std::string& file) {
  struct stat lock {};
  if (::stat(file.c_str(), &lock) != 0) return 0;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(lock.st_dev), ::minor(lock.st_dev),
                static_cast<unsigned long long>(lock.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234 0 EOF"; a waiter's line has
  // "->" after the number.
  const std::optional<std::string> table = readWholeFile("/proc/locks");
  if (!table) return 0;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, where;
    uint32_t pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (fields >> advisory >> mode >> pid >> where && where == device) return pid;
  }
  return 0;
}

}  // namespace platform
