#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name)) << text;
  }
  std::string read(const std::string& name) const {
    return test_support::readFile(dir_.file(name));
  }
  // The names in the folder `name` of the test's folder.
  std::set<std::string> names(const std::string& name = std::string()) const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path() / name)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  test_support::TempDir dir_;
};

// The file replaces the earlier one only when committed, 0600 whatever the
// umask, and leaves no other name beside it: before the commit the new file
// has no name at all.
TEST_F(AtomicFileTest, ReplacesWhenCommittedAndLeavesNothingBeside) {
  put("list", "earlier");
  const mode_t umask = ::umask(0);
  platform::AtomicFile file(dir_.file("list"));
  ::umask(umask);
  ASSERT_GE(file.fd(), 0) << file.error();
  ASSERT_TRUE(file.write("new list"));
  EXPECT_EQ(names(), std::set<std::string>{"list"});
  EXPECT_EQ(read("list"), "earlier");
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read("list"), "new list");
  EXPECT_EQ(names(), std::set<std::string>{"list"});
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("list").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A name that is a link: the file goes where the link leads (a relative
// link is relative to its own folder), and the link stays a link.
TEST_F(AtomicFileTest, FollowsLinksAndKeepsThem) {
  fs::create_directories(dir_.path() / "shared");
  fs::create_directories(dir_.path() / "site");
  put("shared/list", "earlier");
  fs::create_symlink("../shared/list", dir_.path() / "site/list");
  fs::create_symlink("list", dir_.path() / "site/again");
  platform::AtomicFile file(dir_.file("site/again"));
  ASSERT_GE(file.fd(), 0) << file.error();
  EXPECT_EQ(file.target(), dir_.file("site/../shared/list"));
  ASSERT_TRUE(file.write("new list"));
  ASSERT_TRUE(file.commit());
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "site/list"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "site/again"));
  EXPECT_EQ(read("shared/list"), "new list");
  EXPECT_EQ(names("shared"), std::set<std::string>{"list"});
  EXPECT_EQ(names("site"), (std::set<std::string>{"again", "list"}));
}

// Names that can take no file: nothing is made, and the error says why.
TEST_F(AtomicFileTest, NamesThatTakeNoFileSayWhy) {
  fs::create_directories(dir_.path() / "folder");
  fs::create_symlink("folder", dir_.path() / "to-folder");
  fs::create_symlink("loop-b", dir_.path() / "loop-a");
  fs::create_symlink("loop-a", dir_.path() / "loop-b");
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_.file("folder"), EISDIR},     {dir_.file("to-folder"), EISDIR},
      {dir_.file("loop-a"), ELOOP},      {dir_.file("missing/list"), ENOENT},
      {std::string(), ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::AtomicFile file(c.path);
    EXPECT_LT(file.fd(), 0);
    EXPECT_EQ(file.error(), c.error);
    EXPECT_FALSE(file.write("x"));
    EXPECT_FALSE(file.commit());
  }
  EXPECT_EQ(names(), (std::set<std::string>{"folder", "loop-a", "loop-b", "to-folder"}));
}

// A writer killed on the way (kill -9) leaves the earlier file and nothing
// else: no temporary file is left for anyone to clean up.
TEST_F(AtomicFileTest, AKilledWriterLeavesNothingBehind) {
  put("values", "earlier");
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    platform::AtomicFile file(dir_.file("values"));
    if (file.fd() >= 0 && file.write("half of it")) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(names(), std::set<std::string>{"values"});
  EXPECT_EQ(read("values"), "earlier");
}

// An object that goes without a commit leaves the earlier file as it was.
TEST_F(AtomicFileTest, NoCommitNoChange) {
  put("values", "earlier");
  {
    platform::AtomicFile file(dir_.file("values"));
    ASSERT_TRUE(file.write("dropped"));
  }
  EXPECT_EQ(read("values"), "earlier");
  EXPECT_EQ(names(), std::set<std::string>{"values"});
}

// The first writer's file stays; a later one is told it is there.
TEST_F(AtomicFileTest, CommitIfAbsentKeepsTheFirst) {
  for (const char* text : {"first", "second"}) {
    platform::AtomicFile file(dir_.file("name"));
    ASSERT_TRUE(file.write(text));
    EXPECT_TRUE(file.commitIfAbsent());
  }
  EXPECT_EQ(read("name"), "first");
  EXPECT_EQ(names(), std::set<std::string>{"name"});
}

}  // namespace
