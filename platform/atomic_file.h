// Whole files written so that readers never see them half done: the bytes
// go to a private temporary file beside the target, are synced to disk, and
// only then does the file take the target's name. Plus the whole-file reads
// and writes these need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A new file that appears under `path` only when commit() succeeds: every
// write, the sync and the close are checked first. The temporary file
// (path + ".XXXXXX", mode 0600) is removed when the object goes without a
// commit.
class AtomicFile {
 public:
  // fd() < 0, with errno set, when the temporary file cannot be created.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Appends all of `data`; false with errno set.
  bool write(std::string_view data);
  // Syncs and closes the file and renames it over `path` (replacing what is
  // there); false with errno set, `path` then left as it was. fd() is
  // closed afterwards either way.
  bool commit();
  // Syncs and closes the file and gives it the name `path` only when no
  // file has that name yet; true also when another writer got there first.
  bool commitIfAbsent();

 private:
  // fsync and close, each checked.
  bool finish();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

// Writes all of `data` to `fd`, retrying short writes; false with errno set.
bool writeAll(int fd, std::string_view data);
// The whole file; nullopt with errno set (ENOENT when missing).
std::optional<std::string> readWholeFile(const std::string& path);

// Gives the open file `fd`, about to replace `replaced`, a modification time
// at least a millisecond later than that of `replaced`, so that readers that
// tell a change by size and time (QSettings does) see every replacement.
void stampNewerThan(int fd, const std::string& replaced);

}  // namespace platform
