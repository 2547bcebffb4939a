#include "desktop/configurator/tool_runs.h"

#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_lookup.h"
#include "tests/support/test_support.h"

namespace {

bool eventually(const std::function<bool()>& done) {
  // Up to 100 tries 50 ms apart, about five seconds, then one last check decides.
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

TEST(ToolRuns, MigrationGetsFolderAndPortAsTwoArgs) {
  test_support::TempDir dir;
  const QString install = QString::fromStdString(dir.file("install folder"));  // with a blank
  ASSERT_TRUE(QDir().mkpath(install + "/ServerModules"));
  ASSERT_TRUE(QFile::copy(VELMO_SOURCE_DIR_DEFAULT "/tests/desktop/config_migrator_standin.py",
                          install + "/ServerModules/config_migrator"));
  QFile::setPermissions(install + "/ServerModules/config_migrator",
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const std::string record = dir.file("record");
  setenv("VELMO_STANDIN_RECORD", record.c_str(), 1);
  EXPECT_EQ(runConfigMigrator(install, 8080).outcome, MigrationResult::kSucceeded);
  setenv("VELMO_STANDIN_EXIT", "3", 1);
  const MigrationResult failed = runConfigMigrator(install, 81);
  unsetenv("VELMO_STANDIN_EXIT");
  EXPECT_EQ(failed.outcome, MigrationResult::kFailed);
  EXPECT_EQ(failed.exitCode, 3);
  // Both runs append to the same record: each run's folder and port on their own lines, then an
  // empty line. This shows the folder, blank included, arrives as one argument.
  EXPECT_EQ(test_support::readFile(record),
            install.toStdString() + "\n8080\n\n" + install.toStdString() + "\n81\n\n");
  // A folder without the program gives kMissing before anything starts.
  EXPECT_EQ(runConfigMigrator(QString::fromStdString(dir.file("nowhere")), 80).outcome,
            MigrationResult::kMissing);
}

TEST(ToolRuns, TheLauncherIsFoundByItsExactNameAndStartsDetached) {
  test_support::TempDir dir;
  const QString folder = QString::fromStdString(dir.path().string());
  std::filesystem::copy_file("/bin/sleep", dir.file("servicedeck"));
  auto other = platform::ChildProcess::start(dir.file("servicedeck"), {"servicedeck", "30"});
  ASSERT_NE(other, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(launcherRunning());  // letter case matters

  EXPECT_FALSE(startLauncher(folder));  // nothing to start yet
  std::filesystem::copy_file("/bin/sleep", dir.file("ServiceDeck"));
  // sleep(1) without an argument ends at once; the start itself counts.
  ASSERT_TRUE(startLauncher(folder));
  // The detached start may already have ended, so this second ServiceDeck, sleeping 30 s, is what
  // launcherRunning finds.
  auto launcher = platform::ChildProcess::start(dir.file("ServiceDeck"), {"ServiceDeck", "30"});
  ASSERT_NE(launcher, nullptr);
  EXPECT_TRUE(eventually([] { return launcherRunning(); }));
}

}  // namespace
