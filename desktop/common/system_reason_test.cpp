/*
 * Checks systemReason against fixed strings. Each listed common errno must come out as the tool's
 * phrase followed by the system text in brackets, and EXDEV, which has no phrase, must come out as
 * the system text alone.
 */
#include "desktop/common/system_reason.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The tests install no translation: the tool's own texts are the sources.
TEST(SystemReason, CommonOnesGetTheToolsTextWithTheSystemsInBrackets) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or folder (No such file or directory)"},
      {EACCES, "no permission (Permission denied)"},
      {EPERM, "no permission (Operation not permitted)"},
      {EADDRINUSE, "the address is in use (Address already in use)"},
      {ECONNREFUSED, "the connection was refused (Connection refused)"},
      {ENOSPC, "no space left on the disk (No space left on device)"},
      {EDQUOT, "the disk quota is used up (Disk quota exceeded)"},
      {EROFS, "the file system is read-only (Read-only file system)"},
      {EIO, "an input/output error (Input/output error)"},
      {EISDIR, "it is a folder (Is a directory)"},
      {ECONNRESET, "the connection was reset (Connection reset by peer)"},
      {EXDEV, "Invalid cross-device link"},
  };
  // The bracketed texts are strerror's wording on the C library the test runs with. A library that
  // words these errors differently fails the comparisons.
  for (const auto& c : cases) EXPECT_EQ(systemReason(c.error).toStdString(), c.text);
}

}  // namespace
