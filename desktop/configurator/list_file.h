// ListFile: the camera list's new file, written in full before it takes its
// name, so that a reader never sees half a list and a failed write leaves the
// earlier one as it was.
//
// The name may be a link (to a list several installations share): the list
// goes where the link leads, beside that file, and the link stays a link.
// The new file has no name (O_TMPFILE) until it is whole and synced, so a
// write killed on the way (kill -9, a power cut) leaves nothing behind: the
// list holds the web password. Only where the file system has no unnamed
// files does it fall back to a named temporary file beside the target
// (platform/atomic_file.h). It is readable by its owner only (0600).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {
class AtomicFile;
}

class ListFile {
 public:
  // Opens the new file; error() says why it could not be: EISDIR when the
  // name (or where its links lead) is a folder, ELOOP for a loop of links,
  // else the system's errno.
  explicit ListFile(const std::string& path);
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  int error() const { return error_; }
  // Where the list goes: the name, or where its links lead.
  const std::string& target() const { return target_; }
  // Appends all of `data`; false with errno set.
  bool write(std::string_view data);
  // Syncs the file and gives it the target's name, replacing the earlier
  // list; false with errno set, the target then left as it was.
  bool commit();

 private:
  std::string target_;
  int fd_ = -1;
  std::unique_ptr<platform::AtomicFile> named_;  // the fall-back
  int error_ = 0;
};
