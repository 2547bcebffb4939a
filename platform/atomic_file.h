// Whole files written so that readers never see them half done: the bytes
// go to a private file beside the target, are synced to disk, and only then
// does the file take the target's name; the folder is synced after. Plus
// the whole-file reads and writes these need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace platform {

// A new file that appears under `path` only when commit() succeeds: every
// write, the sync and the close are checked first, so a full disk or a lost
// device costs the new file, never the one it replaces.
//
// The name may be a symbolic link (to a file several installations share):
// the file goes where the link leads, beside that file, and the link stays a
// link. The new file has no name (O_TMPFILE) until it is whole and synced,
// so a write killed on the way (kill -9, a power cut) leaves nothing behind.
// Only where the file system has no unnamed files is it a named temporary
// file beside the target (target + ".XXXXXX"), removed when the object goes
// without a commit (a writer killed before that leaves it). Between the sync
// and the rename, the file has such a name for a moment in either case. It
// is readable by its owner only (0600) until the caller changes that.
//
// Not thread-safe: one writer per object.
class AtomicFile {
 public:
  // fd() < 0, with errno and error() set, when the file cannot be created:
  // EISDIR when the name (or where its links lead) is a folder, ELOOP for a
  // loop of links, ENOENT for an empty name, else the system's errno.
  explicit AtomicFile(std::string path);
  // The file `name` of the open folder `folder` (which the object keeps a
  // descriptor of): no link is followed, neither to the folder nor at the
  // name (a link there is replaced), so nothing outside that folder is
  // made or changed; path() and target() are `name`.
  AtomicFile(int folder, std::string name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  // Where the file goes: the name, or where its links lead.
  const std::string& target() const { return target_; }
  // Appends all of `data`; false with errno set.
  bool write(std::string_view data);
  // Syncs and closes the file, renames it over target() (replacing what is
  // there) and syncs the folder. False with errno set when the file could
  // not be put in place, target() then left as it was; true once it is in
  // place (a folder that then fails its sync does not undo that). fd() is
  // closed afterwards either way.
  bool commit();
  // The same, but gives the file the name target() only when no file has
  // that name yet; true also when another writer got there first.
  bool commitIfAbsent();

 private:
  // Makes the new file in folder_ (fd_, or error_).
  void create();
  // Syncs and closes the file, leaving it under the name temporary_.
  bool finish();

  std::string path_;
  std::string target_;
  std::string name_;       // target_'s name in folder_
  std::string temporary_;  // its name in folder_, once it has one
  int folder_ = -1;        // the target's folder
  int fd_ = -1;
  int error_ = 0;
  bool named_ = false;      // temporary_ exists and is this file's
  bool committed_ = false;  // temporary_ is now the target
};

// Writes all of `data` to `fd`, retrying short writes; false with errno set.
bool writeAll(int fd, std::string_view data);
// The whole file; nullopt with errno set (ENOENT when missing).
std::optional<std::string> readWholeFile(const std::string& path);
// The rest of the open file `fd`, which stays open; nullopt with errno set.
std::optional<std::string> readWholeFile(int fd);

// Gives the open file `fd`, about to replace `replaced`, a modification time
// at least a millisecond later than that of `replaced`, so that readers that
// tell a change by size and time (QSettings does) see every replacement.
void stampNewerThan(int fd, const std::string& replaced);
// The same, for a replaced file of that status.
void stampNewerThan(int fd, const struct stat& replaced);

}  // namespace platform
