// Module-name lookup, detached starts, Ctrl+C delivery and programs fed on
// their standard input.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console_ctrl.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/program_input.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// Waits up to five seconds for `done`.
template <class F>
bool eventually(F done) {
  // 400 tries 50 ms apart make the five seconds; the final call gives done one more chance after
  // the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Each test gets its own temporary folder, dir_, which holds the program copies it makes.
class ProcessControl : public ::testing::Test {
 protected:
  // A copy of sleep(1) under a name of the test's own.
  std::string program(const std::string& name) {
    const std::string path = dir_.file(name);
    // A copy under a new name gives the process a module name only this test uses. copy_file with
    // default options fails when the target exists, so a name can be copied only once per test.
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  test_support::TempDir dir_;
};

TEST_F(ProcessControl, FindsAProgramByItsExactModuleName) {
  // Longer than the kernel's 15-character comm whatever the process id
  // (a fresh machine hands out three-digit ones).
  const std::string unique = "velmo_module_probe_" + std::to_string(::getpid());
  // The child sleeps for 30 seconds, long enough for every lookup, and is killed at the end of the
  // test.
  auto child = ChildProcess::start(program(unique), {unique, "30"});
  ASSERT_NE(child, nullptr);
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  // The new name appears only once exec has run in the child, so the lookup is polled rather than
  // checked once.
  ASSERT_TRUE(eventually([&] { return processIdByModuleName(utf8ToWide(unique)) == pid; }));
  EXPECT_EQ(processModuleName(pid), utf8ToWide(unique));

  // Each case shows one rule of the lookup: a trailing ".exe" is ignored, case matters, the
  // kernel's truncated 15-character name does not match, and an empty name finds nothing.
  struct Case {
    std::string name;
    uint32_t found;
  } cases[] = {
      {unique + ".exe", pid},     // ".exe" is dropped
      {"Velmo_Module_Probe_" + std::to_string(::getpid()), 0},  // case matters
      {unique.substr(0, 15), 0},  // not the kernel's 15-character comm
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processIdByModuleName(utf8ToWide(c.name)), c.found);
  }
  ::kill(child->pid(), SIGKILL);
  // wait reaps the killed child, so the lookup after it must already fail.
  child->wait();
  // A reaped child is gone from the lookup at once.
  EXPECT_EQ(processIdByModuleName(utf8ToWide(unique)), 0u);
}

TEST_F(ProcessControl, FindsOnlyTheGivenFolderAndUsersCopy) {
  const std::string unique = "velmo_own_probe_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir_.file("mine"));
  std::filesystem::create_directories(dir_.file("other"));
  std::filesystem::create_directory_symlink(dir_.file("mine"), dir_.file("link"));
  // The other copy starts first, so a lookup that took the first match by pid would return it
  // instead of the copy in the asked folder.
  auto other = ChildProcess::start(program("other/" + unique), {unique, "30"});  // the lower pid
  auto mine = ChildProcess::start(program("mine/" + unique), {unique, "30"});
  ASSERT_NE(other, nullptr);
  ASSERT_NE(mine, nullptr);
  const uint32_t otherPid = static_cast<uint32_t>(other->pid());
  const uint32_t minePid = static_cast<uint32_t>(mine->pid());
  // Both processes must show the copied name before any case runs, or an early lookup could miss
  // one of them.
  ASSERT_TRUE(eventually([&] {
    return processModuleName(otherPid) == utf8ToWide(unique) &&
           processModuleName(minePid) == utf8ToWide(unique);
  }));
  // The cases show the folder match following links and ignoring a trailing slash, needing the
  // program's own folder rather than one above it, and needing the processes' owner as the user
  // id.
  struct Case {
    const char* name;
    std::string folder;
    uint32_t userId;
    uint32_t found;
  } cases[] = {
      {"our folder", dir_.file("mine"), ::getuid(), minePid},
      {"with a trailing slash", dir_.file("mine") + "/", ::getuid(), minePid},
      {"through a link", dir_.file("link"), ::getuid(), minePid},
      {"the other folder", dir_.file("other"), ::getuid(), otherPid},
      {"the folder above", dir_.path().string(), ::getuid(), 0},
      {"a missing folder", dir_.file("nowhere"), ::getuid(), 0},
      {"another user", dir_.file("mine"), ::getuid() + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processIdByModuleName(utf8ToWide(unique + ".exe"), utf8ToWide(c.folder), c.userId),
              c.found);
  }
  // Both children are killed and reaped so that no sleeper outlives the test.
  for (auto* child : {other.get(), mine.get()}) {
    ::kill(child->pid(), SIGKILL);
    child->wait();
  }
}

TEST_F(ProcessControl, DetachedLeadsGroupGetsEnvStopsOnCtrlC) {
  const std::string unique = "velmo_detached_" + std::to_string(::getpid());
  DetachedStart start;
  start.path = program(unique);
  start.argv = {unique, "30"};
  start.workingFolder = dir_.path().string();
  start.environment = {"VELMO_TEST_SECRET=s3cret"};
  // startDetached returns the pid, or 0 with errno set, which the failure message prints.
  const uint32_t pid = startDetached(start);
  ASSERT_NE(pid, 0u) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return processIdByModuleName(utf8ToWide(unique)) == pid; }));
  // A pid equal to its own process group id and session id shows the child leads both.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  // The image may show before the new environment does (a busy sandboxed
  // kernel switches them one after the other during exec).
  const std::string environFile = "/proc/" + std::to_string(pid) + "/environ";
  EXPECT_TRUE(eventually([&] {
    const std::string environ = test_support::readFile(environFile);
    return environ.find(std::string("VELMO_TEST_SECRET=s3cret") + '\0') != std::string::npos;
  }));
  const std::string cmdline = test_support::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The secret travels only in the environment, so it must not appear among the arguments in
  // cmdline.
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);

  // kill with signal 0 succeeds while the pid exists, even as a zombie, so its failure shows the
  // detached child was reaped and not just ended.
  ASSERT_TRUE(sendCtrlC(pid));
  // Reaped by the starter's own thread: the process disappears entirely.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
}

TEST_F(ProcessControl, CtrlCRefusesNoProcessAndItself) {
  // 0 is refused with EINVAL, and so is the test's own pid. 0x7ffffff0 is above the highest pid
  // the kernel assigns, so no process has it and the call fails with ESRCH.
  EXPECT_FALSE(sendCtrlC(0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(sendCtrlC(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(sendCtrlC(0x7ffffff0u));
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessControl, ChildInCallersGroupGetsCtrlCAlone) {
  // A child started by ChildProcess stays in the test's process group, so the Ctrl+C must reach
  // the child alone, or the test process would be interrupted as well.
  auto child = ChildProcess::start(program("velmo_same_group"), {"velmo_same_group", "30"});
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(sendCtrlC(static_cast<uint32_t>(child->pid())));  // we survive it
  auto exit = child->wait();
  ASSERT_TRUE(exit.has_value());
  // Ending by SIGINT shows the child received the interrupt under the default disposition.
  EXPECT_EQ(exit->signal, SIGINT);
}

TEST_F(ProcessControl, DetachedStartOfAMissingProgramFails) {
  DetachedStart start;
  // Nothing exists at this path, so startDetached must return 0 with ENOENT instead of a pid.
  start.path = dir_.file("missing");
  start.argv = {"missing"};
  EXPECT_EQ(startDetached(start), 0u);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProcessControl, RunWithInputFeedsStandardInput) {
  const std::string out = dir_.file("out");
  // tee copies its standard input into out, so the file's text shows exactly what was fed,
  // newlines included.
  auto exit = runWithInput("/usr/bin/tee", {"tee", out}, "line one\nsecret\n");
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_EQ(test_support::readFile(out), "line one\nsecret\n");
}

TEST_F(ProcessControl, RunWithInputSurvivesAProgramThatReadsNothing) {
  // Far more than a pipe holds: the writer meets a closed pipe.
  auto exit = runWithInput("/bin/false", {"false"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exitCode, 1);
  // A missing program yields no exit status at all, only errno ENOENT.
  auto missing = runWithInput(dir_.file("none"), {"none"}, "x");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace platform
