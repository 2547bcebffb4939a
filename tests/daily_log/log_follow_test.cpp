// A running program's daily log follows the product key: an operator
// changes VideoLogLevel, VideoDebug and VideoLogPath with vreg, and the
// program's level, on/off state and log folder change without a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.h"
#include "tests/daily_log/child_process.h"
#include "tests/daily_log/product_fixture.h"

namespace {

namespace fs = std::filesystem;
using daily_log_test::Child;
using test_support::readTextFile;

const fs::path kProbe = daily_log_test::binFolder() / "daily_log_probe";
const fs::path kVreg = daily_log_test::binFolder() / "vreg";
constexpr char kKey[] = "HKLM\\SOFTWARE\\VELMO\\VIREO_PRO";

using test_support::inOrder;

class LogFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProbe)) << kProbe;
    ASSERT_TRUE(fs::exists(kVreg)) << kVreg;
    env_ = {{"VELMO_REGISTRY_ROOT", dir_.file("registry")},
            {"VELMO_RUN_DIR", dir_.file("run")},
            {"VELMO_LOG_ROOT", dir_.file("first")}};
    // Installed elsewhere: the program finds the full product by the
    // fallback.
    vreg({"set", std::string(kKey) + "\\INSTALLPATH", "Path", "REG_SZ", dir_.file("pro")});
    vreg({"set", kKey, "VideoDebug", "REG_SZ", "true"});
    vreg({"set", kKey, "VideoLogLevel", "REG_DWORD", "3"});
  }

  void vreg(const std::vector<std::string>& args) {
    Child tool(kVreg.string(), args, env_);
    ASSERT_TRUE(tool.started());
    tool.readAll();
    ASSERT_EQ(tool.wait(), 0) << args[0] << " " << args[2];
  }

  // Sends a command and checks the next line of the program.
  void expectAnswer(Child& program, const std::string& command, const std::string& answer) {
    ASSERT_TRUE(program.send(command));
    EXPECT_EQ(program.readLine(), answer) << command;
  }

  test_support::TempDir dir_;
  std::map<std::string, std::string> env_;
};

// The same whether the program looks the product up for each reading or
// once per process (as WebCgiGate does).
class LogFollowLookup : public LogFollowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogFollowLookup, LevelAndFolderFollowLive) {
  std::vector<std::string> args{"log", "daily_log_probe"};
  if (GetParam()) args.push_back("--once");
  Child program(kProbe.string(), args, env_);
  ASSERT_TRUE(program.started());
  ASSERT_EQ(program.readLine(), "open 1");
  const std::string pid = std::to_string(program.pid());
  ASSERT_TRUE(program.send("file"));
  const std::optional<std::string> first = program.readLine();
  ASSERT_TRUE(first);
  const std::string firstPath = first->substr(5);
  EXPECT_EQ(firstPath.rfind(dir_.file("first/daily_log_probe/"), 0), 0u) << firstPath;
  EXPECT_EQ(fs::path(firstPath).filename(), pid + ".log");

  expectAnswer(program, "write 3 info at level 3", "written");
  expectAnswer(program, "write 4 debug at level 3", "written");

  // Every change below is followed by exactly one report, and the next
  // report read is always the one of the next change that alters something.
  vreg({"set", kKey, "VideoLogLevel", "REG_DWORD", "4"});
  ASSERT_EQ(program.readLine(), "level 4 1");
  expectAnswer(program, "write 4 debug at level 4", "written");

  vreg({"set", kKey, "VideoDebug", "REG_SZ", "False"});
  ASSERT_EQ(program.readLine(), "level 4 0");
  expectAnswer(program, "write 1 error while off", "written");

  vreg({"set", kKey, "Unrelated", "REG_SZ", "x"});
  vreg({"set", kKey, "VideoLogLevel", "REG_DWORD", "4"});
  vreg({"set", kKey, "VideoLogPath", "REG_SZ", dir_.file("second")});
  ASSERT_EQ(program.readLine(), "path " + dir_.file("second"));

  vreg({"set", kKey, "VideoDebug", "REG_SZ", "true"});
  ASSERT_EQ(program.readLine(), "level 4 1");
  ASSERT_TRUE(program.send("file"));
  const std::optional<std::string> second = program.readLine();
  ASSERT_TRUE(second);
  const std::string secondPath = second->substr(5);
  EXPECT_EQ(secondPath.rfind(dir_.file("second/daily_log_probe/"), 0), 0u) << secondPath;
  expectAnswer(program, "write 3 info in the new folder", "written");

  vreg({"delete", kKey, "VideoLogPath"});
  vreg({"set", kKey, "VideoLogLevel", "REG_DWORD", "2"});
  ASSERT_EQ(program.readLine(), "level 2 1");
  expectAnswer(program, "write 3 info at level 2", "written");

  program.send("quit");
  EXPECT_EQ(program.readLine(), std::nullopt) << "no report after the last one";
  EXPECT_EQ(program.wait(), 0);

  const std::string firstText = readTextFile(firstPath);
  EXPECT_TRUE(inOrder(
      firstText, {"Using log level: 3", "info at level 3", "Set new log level: 4",
                  "debug at level 4", "Set new log level: 4", "Close log file: " + firstPath}));
  EXPECT_EQ(firstText.find("debug at level 3"), std::string::npos);
  EXPECT_EQ(firstText.find("error while off"), std::string::npos);

  const std::string secondText = readTextFile(secondPath);
  EXPECT_TRUE(inOrder(
      secondText, {"Open log file: " + secondPath, "Using log level: 4", "info in the new folder",
                   "Set new log level: 2", "Close log file: " + secondPath}));
  EXPECT_EQ(secondText.find("info at level 2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lookup, LogFollowLookup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& lookup) {
                           return std::string(lookup.param ? "Once" : "EachTime");
                         });

TEST_F(LogFollowTest, LoggingSwitchedOffAtStartOpensNothing) {
  vreg({"set", kKey, "VideoDebug", "REG_SZ", "false"});
  Child program(kProbe.string(), {"log", "daily_log_probe"}, env_);
  ASSERT_TRUE(program.started());
  const std::string pid = std::to_string(program.pid());
  ASSERT_EQ(program.readLine(), "open 0");
  expectAnswer(program, "file", "file ");
  EXPECT_FALSE(fs::exists(dir_.file("first"))) << "no folder while logging is off";

  vreg({"set", kKey, "VideoDebug", "REG_SZ", "true"});
  ASSERT_EQ(program.readLine(), "level 3 1");
  ASSERT_TRUE(program.send("file"));
  const std::optional<std::string> file = program.readLine();
  ASSERT_TRUE(file);
  expectAnswer(program, "write 3 switched on", "written");
  program.send("quit");
  EXPECT_EQ(program.wait(), 0);

  const std::string path = file->substr(5);
  EXPECT_EQ(path.rfind(dir_.file("first/daily_log_probe/"), 0), 0u) << path;
  EXPECT_EQ(fs::path(path).filename(), pid + ".log");
  EXPECT_TRUE(inOrder(readTextFile(path), {"Using log level: 3", "switched on"}));
}

// Without VELMO_LOG_ROOT the log lies beside the program: its folder
// followed by "videolog", or the parent's when the program runs from a
// folder named "VideoComponent" (exact case).
TEST_F(LogFollowTest, DefaultRootIsTheProgramsFolder) {
  struct Case {
    const char* programIn;
    const char* root;
  };
  const Case cases[] = {{"pro", "pro/videolog"},
                        {"pro/VideoComponent", "pro/videolog"},
                        {"pro/videocomponent", "pro/videocomponent/videolog"}};
  env_["VELMO_LOG_ROOT"] = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programIn);
    const fs::path program = dir_.path() / c.programIn / "daily_log_probe";
    fs::create_directories(program.parent_path());
    // A copy, not a link: the kernel reports the file a link points to.
    fs::copy_file(kProbe, program, fs::copy_options::overwrite_existing);
    Child probe(program.string(), {"log", "daily_log_probe"}, env_);
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.readLine(), "open 1");
    ASSERT_TRUE(probe.send("file"));
    const std::optional<std::string> file = probe.readLine();
    ASSERT_TRUE(file);
    const std::string path = file->substr(5);
    EXPECT_EQ(path.rfind(dir_.file(c.root) + "/daily_log_probe/", 0), 0u) << path;
    probe.send("quit");
    EXPECT_EQ(probe.wait(), 0);
    EXPECT_TRUE(fs::exists(path));
  }
}

}  // namespace
