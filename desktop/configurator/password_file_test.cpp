/*
 * Tests updateHtpasswd against a real Apache, so success means the server itself accepts the new
 * login. SetUp links the system htpasswd into a fake install folder and writes an olduser/oldpass
 * file with it. It then opens the folders above that file to other users, starts the server on the
 * file and checks that the old login gets 200 on a probe file. Each test then changes the file and
 * asks the server through statusFor.
 */
#include "desktop/configurator/password_file.h"

#include <grp.h>
#include <httplib.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/program_input.h"
#include "tests/support/desktop_apache.h"
#include "tests/support/test_support.h"
#include "tests/support/web_group.h"

namespace {

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = QString::fromStdString(dir_.file("install"));
    ASSERT_TRUE(QDir().mkpath(install_ + "/Apache24/bin"));
    ASSERT_TRUE(QDir().mkpath(install_ + "/Apache24/passwords"));
    ASSERT_TRUE(QFile::link("/usr/bin/htpasswd", install_ + "/Apache24/bin/htpasswd"));
    // The file as an earlier save left it.
    const std::string file = passwords().toStdString();
    auto exit = platform::runWithInput("/usr/bin/htpasswd",
                                       {"htpasswd", "-i", "-c", "-B", file, "olduser"}, "oldpass\n");
    ASSERT_TRUE(exit && exit->exitCode == 0);
    ::chmod(file.c_str(), 0644);
    // Apache's children read the file as the web server's user (as root):
    // they pass through the test's own folders; those above them, the temp
    // folder's, are left as they are.
    for (std::filesystem::path p = passwords().toStdString(); p != dir_.path();) {
      p = p.parent_path();
      std::filesystem::permissions(p, std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    }
    QString error;
    apache_ = DesktopApache::start(QString::fromStdString(dir_.file("registry")), passwords(), false,
                                   &error);
    ASSERT_NE(apache_, nullptr) << error.toStdString();
    QFile probe(apache_->folder() + "/htdocs/probe.txt");
    ASSERT_TRUE(probe.open(QIODevice::WriteOnly));
    probe.write("ok");
    probe.close();
    // Readable by everyone, so Apache's children can serve it whatever user they run as.
    probe.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ReadGroup);
    // A 200 here shows both that Apache reads the password file and that olduser/oldpass is in it;
    // the message names the likely cause when not.
    ASSERT_EQ(statusFor("olduser", "oldpass"), 200)
        << "Apache cannot read " << file << " (as root its user must pass through the temp "
        << "folder " << dir_.path().parent_path() << ")";
  }

  QString passwords() const { return install_ + "/Apache24/passwords/file"; }

  int statusFor(const char* user, const char* password) {
    httplib::Client client("127.0.0.1", apache_->port());
    client.set_basic_auth(user, password);
    auto result = client.Get("/probe.txt");
    // -1 marks no HTTP response at all, so it cannot be mistaken for a status.
    return result ? result->status : -1;
  }

  test_support::TempDir dir_;
  QString install_;
  // Members are destroyed in reverse order, so apache_ goes before dir_ and its folders.
  std::unique_ptr<DesktopApache> apache_;
  const QString webGroup_ = test_support::webGroupChecked();
};

TEST_F(PasswordFile, TheNewLoginReplacesTheOldOneForTheRealWebServer) {
  ASSERT_EQ(statusFor("olduser", "oldpass"), 200);
  // A space and a colon are allowed in a password; only the login is checked for a colon.
  ASSERT_EQ(updateHtpasswd(install_, "new.user", "n3w pass:word", webGroup_),
            PasswordFileResult::kWritten);
  EXPECT_EQ(statusFor("new.user", "n3w pass:word"), 200);
  EXPECT_EQ(statusFor("olduser", "oldpass"), 401);
  EXPECT_EQ(statusFor("new.user", "wrong"), 401);

  const QString text = [&] {
    QFile file(passwords());
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
  }();
  EXPECT_TRUE(text.startsWith("new.user:$2y$")) << text.toStdString();  // bcrypt
  struct stat info {};
  ASSERT_EQ(stat(passwords().toLocal8Bit().constData(), &info), 0);
  // 0640 together with the web group's gid shows that limitToWebGroup found the group, not that it
  // fell back to 0600.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_gid, getgrnam(webGroup_.toLocal8Bit().constData())->gr_gid);
  // No scratch folder is left beside the file.
  EXPECT_EQ(QDir(install_ + "/Apache24/passwords").entryList(QDir::AllEntries | QDir::Hidden |
                                                             QDir::NoDotAndDotDot),
            QStringList{"file"});
}

// The cases share one fixture and run in order. The tool is removed only in the last case, so the
// earlier cases run with the tool present, and after each case the old login must still get 200.
TEST_F(PasswordFile, RefusedOrFailedRunsKeepTheOldFile) {
  struct Case {
    const char* name;
    QString login;
    QString password;
    bool removeTool;
    PasswordFileResult result;
  } cases[] = {
      {"colon in the login", "a:b", "p", false, PasswordFileResult::kBadLogin},
      {"control character in the login", "a\tb", "p", false, PasswordFileResult::kBadLogin},
      {"empty login", "", "p", false, PasswordFileResult::kBadLogin},
      {"line break in the password", "user", "p\nq", false, PasswordFileResult::kBadPassword},
      {"tool missing", "user", "p", true, PasswordFileResult::kToolMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeTool) QFile::remove(install_ + "/Apache24/bin/htpasswd");
    EXPECT_EQ(updateHtpasswd(install_, c.login, c.password, webGroup_), c.result);
    EXPECT_EQ(statusFor("olduser", "oldpass"), 200);
  }
}

}  // namespace
