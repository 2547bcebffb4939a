/*
 * Checks renameNoReplace against a table of three cases, each in a fresh temporary folder: a free
 * target is taken, a taken target leaves both files untouched, and a missing source fails.
 */
#include "platform/file_rename.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RenameNoReplaceTest, MovesOnlyOntoAFreeName) {
  struct Case {
    const char* name;
    bool sourceExists;
    bool targetExists;
    uint32_t result;
  };
  // The expected results are the errno values renameNoReplace returns as codes; 0 means the file
  // moved.
  const Case cases[] = {
      {"free target", true, false, 0},
      {"taken target", true, true, EEXIST},
      {"missing source", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string from = dir.file("old.log");
    const std::string to = dir.file("new.log");
    if (c.sourceExists) writeFile(from, "moved");
    if (c.targetExists) writeFile(to, "kept");

    EXPECT_EQ(platform::renameNoReplace(from, to), c.result);
    // After a move, the old name is gone and the new one holds the source's text. After a failure
    // with a source present, each file still holds its own text, which shows the taken target was
    // not replaced. The missing-source case checks only the code.
    if (c.result == 0) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(test_support::readFile(to), "moved");
    } else if (c.sourceExists) {
      EXPECT_EQ(test_support::readFile(from), "moved");
      EXPECT_EQ(test_support::readFile(to), "kept");
    }
  }
}

}  // namespace
