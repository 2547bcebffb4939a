#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/process.h"
#include "platform/process_lookup.h"
#include "platform/registry.h"
#include "platform/start_lock.h"
#include "tests/support/stopped_lock_holder.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

class LocalServices : public ::testing::Test {
 protected:
  LocalServices() : store_(dir_.file("registry")), manager_(store_) {}
  ~LocalServices() override {
    // Leave no service behind.
    for (const std::wstring& name : store_.subKeys(LocalServiceManager::kServicesKey)) {
      ServiceStatus status;
      manager_.stopService(name, &status);
    }
  }

  // Defines a service whose program is a copy of sleep(1) under `program`.
  std::wstring define(const std::wstring& name, const std::string& program,
                      const std::string& args) {
    const std::string path = dir_.file(program);
    if (!std::filesystem::exists(path)) {
      std::filesystem::copy_file("/bin/sleep", path);
      ::chmod(path.c_str(), 0755);
    }
    const std::wstring key = std::wstring(LocalServiceManager::kServicesKey) + L"\\" + name;
    store_.set(key, L"ImagePath", regString(utf8(path + " " + args), kRegExpandSz));
    return key;
  }

  static std::wstring utf8(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  uint32_t state(const std::wstring& name) {
    ServiceStatus status;
    return manager_.queryStatus(name, &status) ? status.currentState : 0;
  }

  // Waits for the state; false after 20 s, a hang. The services here that
  // must not reach it in time run for 30 s or wait a minute.
  bool becomes(const std::wstring& name, uint32_t wanted) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state(name) != wanted && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state(name) == wanted;
  }

  // Waits for the end of the service's last start; nullopt after 20 s, a
  // hang.
  std::optional<ProcessExit> endOf(const std::wstring& name) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!manager_.lastStartEnd(name) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return manager_.lastStartEnd(name);
  }

  test_support::TempDir dir_;
  RegistryStore store_;
  LocalServiceManager manager_;
};

TEST_F(LocalServices, StartsRunsAndStopsAServiceWithItsDependents) {
  define(L"Probe", "svc_probe", "60");
  const std::wstring dependent = define(L"Dependent", "svc_dependent", "60");
  store_.set(dependent, L"DependOnService", regMultiString({L"PROBE"}));

  EXPECT_TRUE(manager_.openService(L"probe"));  // names are case-insensitive
  EXPECT_EQ(state(L"Probe"), kServiceStopped);
  ASSERT_TRUE(manager_.activeDependents(L"Probe").has_value());
  EXPECT_TRUE(manager_.activeDependents(L"Probe")->empty());

  ASSERT_TRUE(manager_.startService(L"Probe", {}));
  ServiceStatus running;
  ASSERT_TRUE(manager_.queryStatus(L"Probe", &running));
  EXPECT_EQ(running.currentState, kServiceRunning);
  EXPECT_NE(running.processId, 0u);
  EXPECT_FALSE(manager_.startService(L"Probe", {}));
  EXPECT_EQ(errno, EALREADY);

  ASSERT_TRUE(manager_.startService(L"Dependent", {}));
  EXPECT_EQ(manager_.activeDependents(L"Probe").value(), std::vector<std::wstring>{L"Dependent"});

  ServiceStatus afterStop;
  ASSERT_TRUE(manager_.stopService(L"Probe", &afterStop));
  EXPECT_TRUE(afterStop.currentState == kServiceStopPending ||
              afterStop.currentState == kServiceStopped);
  EXPECT_TRUE(becomes(L"Probe", kServiceStopped));
  ServiceStatus ignored;
  EXPECT_FALSE(manager_.stopService(L"Probe", &ignored));
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(LocalServices, StartArgumentsFollowTheImagePath) {
  define(L"Args", "svc_args", "60");
  ASSERT_TRUE(manager_.startService(L"Args", {L"30"}));
  ServiceStatus status;
  ASSERT_TRUE(manager_.queryStatus(L"Args", &status));
  const std::string expected = dir_.file("svc_args") + std::string("\0" "60\0" "30\0", 7);
  // Right after the start the child may not have reached exec yet.
  std::string cmdline;
  for (int i = 0; i < 400; ++i) {
    cmdline = test_support::readFile("/proc/" + std::to_string(status.processId) + "/cmdline");
    if (cmdline == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cmdline, expected);
}

TEST_F(LocalServices, PidFileServicePendingInStartAndWaitHint) {
  // The starter runs for a second and never writes the pid file: a daemon
  // that fails to come up.
  const std::wstring key = define(L"Daemon", "svc_daemon", "1");
  store_.set(key, L"PidFile", regString(utf8(dir_.file("daemon.pid"))));
  store_.set(key, L"WaitHint", regDword(1500));
  ASSERT_TRUE(manager_.startService(L"Daemon", {}));
  ServiceStatus status;
  ASSERT_TRUE(manager_.queryStatus(L"Daemon", &status));
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_EQ(status.waitHint, 1500u);
  EXPECT_TRUE(becomes(L"Daemon", kServiceStopped));
}

// A stop of a start that has not brought the service up ends every process
// of that start: a starter still pending, and one whose service is stopped
// while a process it forked lives on. Nothing of the start is left.
TEST_F(LocalServices, AStopEndsAStartThatDidNotComeUp) {
  struct Case {
    const char* name;
    std::wstring imagePath;
    uint32_t stateBeforeStop;
  } cases[] = {
      // A copy of sleep(1) as the service's program: pending while it runs.
      {"pending", L"", kServiceStartPending},
      // The shell is not the service's program: stopped once the wait hint
      // is over, while its sleep runs on.
      {"stopped with its child running", L"/bin/sh -c \"sleep 60; exit 0\"", kServiceStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring key = define(L"Daemon", "svc_daemon", "60");
    if (!c.imagePath.empty()) store_.set(key, L"ImagePath", regString(c.imagePath));
    store_.set(key, L"PidFile", regString(utf8(dir_.file("daemon.pid"))));
    store_.set(key, L"WaitHint", regDword(c.stateBeforeStop == kServiceStopped ? 500 : 60000));
    ASSERT_TRUE(manager_.startService(L"Daemon", {}));
    ASSERT_TRUE(becomes(L"Daemon", c.stateBeforeStop));
    ASSERT_TRUE(manager_.lastStartRuns(L"Daemon"));
    ServiceStatus after;
    ASSERT_TRUE(manager_.stopService(L"Daemon", &after));
    EXPECT_TRUE(after.currentState == kServiceStopPending ||
                after.currentState == kServiceStopped);
    EXPECT_TRUE(becomes(L"Daemon", kServiceStopped));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manager_.lastStartRuns(L"Daemon") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(manager_.lastStartRuns(L"Daemon"));
    const auto ended = endOf(L"Daemon");
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->signal, SIGTERM);
    ServiceStatus ignored;
    EXPECT_FALSE(manager_.stopService(L"Daemon", &ignored));
    EXPECT_EQ(errno, ESRCH);
  }
}

// Two starters at once (each with its own manager over the same store, as
// two processes have): one starts the service, the other gets EALREADY.
TEST_F(LocalServices, TwoStartersAtOnceStartAServiceOnce) {
  const std::wstring key = define(L"Daemon", "svc_daemon", "60");
  store_.set(key, L"PidFile", regString(utf8(dir_.file("daemon.pid"))));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RegistryStore otherStore(dir_.file("registry"));
    LocalServiceManager other(otherStore);
    bool otherStarted = false;
    int otherError = 0;
    std::thread second([&] {
      otherStarted = other.startService(L"Daemon", {});
      otherError = errno;
    });
    const bool started = manager_.startService(L"Daemon", {});
    const int error = errno;
    second.join();
    EXPECT_NE(started, otherStarted);
    EXPECT_EQ(started ? otherError : error, EALREADY);
    ServiceStatus after;
    ASSERT_TRUE(manager_.stopService(L"Daemon", &after));
    ASSERT_TRUE(becomes(L"Daemon", kServiceStopped));
  }
}

// A start ended by its starter's mark: another starter's start (a mark that
// is not its) is never touched, a service that has come up is not ended,
// and the start's own mark ends every process of it.
TEST_F(LocalServices, EndStartEndsOnlyTheStartWithThatMark) {
  const std::wstring key = define(L"Daemon", "svc_daemon", "60");
  store_.set(key, L"PidFile", regString(utf8(dir_.file("daemon.pid"))));
  store_.set(key, L"WaitHint", regDword(60000));
  ServiceStart start;
  ASSERT_TRUE(manager_.startService(L"Daemon", {}, &start));
  EXPECT_EQ(start.mark.size(), 32u);
  EXPECT_TRUE(start.unrecordedIn.empty());
  ASSERT_EQ(state(L"Daemon"), kServiceStartPending);
  ServiceStatus after;
  for (const std::string& other : {std::string(), std::string(32, '0')}) {
    EXPECT_FALSE(manager_.endStart(L"Daemon", other, &after));
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(state(L"Daemon"), kServiceStartPending);
  EXPECT_TRUE(manager_.lastStartRuns(L"Daemon"));

  // Come up (its pid file names it): the start is not ended.
  const auto starter = store_.get(key + L"\\Status", L"StartPid");
  ASSERT_TRUE(starter.has_value());
  std::ofstream(dir_.file("daemon.pid")) << regValueNumber(*starter).value_or(0) << "\n";
  ASSERT_EQ(state(L"Daemon"), kServiceRunning);
  EXPECT_FALSE(manager_.endStart(L"Daemon", start.mark, &after));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(state(L"Daemon"), kServiceRunning);

  std::filesystem::remove(dir_.file("daemon.pid"));
  ASSERT_EQ(state(L"Daemon"), kServiceStartPending);
  ASSERT_TRUE(manager_.endStart(L"Daemon", start.mark, &after));
  EXPECT_TRUE(after.currentState == kServiceStopPending || after.currentState == kServiceStopped);
  EXPECT_TRUE(becomes(L"Daemon", kServiceStopped));
  const auto ended = endOf(L"Daemon");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);
}

// A store that cannot record a start (here its Status key cannot be made:
// a file stands where its folder goes) refuses it before anything runs and
// says which store.
TEST_F(LocalServices, AStartTheStoreCannotRecordIsRefusedBeforeAnythingRuns) {
  for (const bool pidFile : {false, true}) {
    SCOPED_TRACE(pidFile ? "with PidFile" : "without PidFile");
    const std::wstring key = define(L"Unrecorded", "svc_unrecorded", "60");
    if (pidFile) store_.set(key, L"PidFile", regString(utf8(dir_.file("unrecorded.pid"))));
    const std::string statusFolder =
        std::filesystem::path(store_.valuesFile(key + L"\\Status")).parent_path();
    std::filesystem::remove_all(statusFolder);
    std::ofstream(statusFolder) << "not a key\n";
    ServiceStart start;
    EXPECT_FALSE(manager_.startService(L"Unrecorded", {}, &start));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(start.unrecordedIn, dir_.file("registry"));
    EXPECT_TRUE(start.mark.empty());
    EXPECT_EQ(processIdByModuleName(L"svc_unrecorded"), 0u);
    EXPECT_EQ(state(L"Unrecorded"), kServiceStopped);
    std::filesystem::remove(statusFolder);
  }
}

TEST_F(LocalServices, PidFileServiceWhoseStarterFailsStops) {
  const std::wstring key = std::wstring(LocalServiceManager::kServicesKey) + L"\\Failing";
  store_.set(key, L"ImagePath", regString(L"/bin/false", kRegExpandSz));
  store_.set(key, L"PidFile", regString(utf8(dir_.file("failing.pid"))));
  store_.set(key, L"WaitHint", regDword(60000));
  ASSERT_TRUE(manager_.startService(L"Failing", {}));
  // Long before the minute of the wait hint.
  EXPECT_TRUE(becomes(L"Failing", kServiceStopped));
}

TEST_F(LocalServices, TheEndOfTheStartedProgramIsRecorded) {
  struct Case {
    const char* name;
    const wchar_t* imagePath;
    bool pidFile;
    bool exited;
    int number;  // the exit code, or the signal
  } cases[] = {
      {"exit code of a starter", L"/bin/sh -c \"echo cannot start >&2; exit 3\"", true, true, 3},
      {"exit code of the service's process", L"/bin/sh -c \"exit 4\"", false, true, 4},
      {"killed by a signal", L"/bin/sh -c \"kill -KILL $$\"", true, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring key = std::wstring(LocalServiceManager::kServicesKey) + L"\\Ending";
    store_.removeKey(key);
    store_.set(key, L"ImagePath", regString(c.imagePath, kRegExpandSz));
    if (c.pidFile) store_.set(key, L"PidFile", regString(utf8(dir_.file("ending.pid"))));
    EXPECT_FALSE(manager_.lastStartEnd(L"Ending").has_value());  // never started
    ASSERT_TRUE(manager_.startService(L"Ending", {}));
    const std::optional<ProcessExit> end = endOf(L"Ending");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exited, c.exited);
    EXPECT_EQ(c.exited ? end->exitCode : end->signal, c.number);
    EXPECT_EQ(c.exited ? end->signal : end->exitCode, 0);
    EXPECT_TRUE(becomes(L"Ending", kServiceStopped));
  }
  EXPECT_EQ(manager_.lastStartErrors(L"Ending"), "");  // the signal case wrote nothing
}

TEST_F(LocalServices, AnEarlierStartsEndIsNeverThisStarts) {
  const std::wstring key = std::wstring(LocalServiceManager::kServicesKey) + L"\\Again";
  const std::wstring statusKey = key + L"\\Status";
  store_.set(key, L"ImagePath", regString(L"/bin/sh -c \"exit 3\"", kRegExpandSz));
  ASSERT_TRUE(manager_.startService(L"Again", {}));
  ASSERT_TRUE(endOf(L"Again").has_value());
  const std::optional<RegValue> earlier = store_.get(statusKey, L"Ended");
  ASSERT_TRUE(earlier.has_value());
  ASSERT_TRUE(becomes(L"Again", kServiceStopped));

  // The next start's program runs: the earlier end is gone with the start.
  define(L"Again", "svc_again", "60");
  ASSERT_TRUE(manager_.startService(L"Again", {}));
  EXPECT_FALSE(manager_.lastStartEnd(L"Again").has_value());
  EXPECT_FALSE(store_.get(statusKey, L"Ended").has_value());
  // The earlier start's record, written late, is not this start's.
  store_.set(statusKey, L"Ended", *earlier);
  EXPECT_FALSE(manager_.lastStartEnd(L"Again").has_value());

  ServiceStatus stopped;
  ASSERT_TRUE(manager_.stopService(L"Again", &stopped));
  const std::optional<ProcessExit> end = endOf(L"Again");
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGTERM);
}

TEST_F(LocalServices, AnotherCopyOfTheProgramIsNotTheDaemonOfAFailedStart) {
  // Copies of the program from the same folder, run by the same user
  // before and after the start (a second web server beside this one, or
  // one that another user of the machine starts meanwhile), run on while
  // the service's own starter fails at once.
  const std::wstring key = define(L"Twin", "svc_twin", "not-a-number");
  store_.set(key, L"PidFile", regString(utf8(dir_.file("twin.pid"))));
  store_.set(key, L"WaitHint", regDword(60000));
  auto copy = ChildProcess::start(dir_.file("svc_twin"), {"svc_twin", "30"});
  ASSERT_NE(copy, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(manager_.startService(L"Twin", {}));
  auto later = ChildProcess::start(dir_.file("svc_twin"), {"svc_twin", "30"});
  ASSERT_NE(later, nullptr);
  // Stopped while both copies run on (30 s), long before the wait hint.
  EXPECT_TRUE(becomes(L"Twin", kServiceStopped));
  // What the starter said is kept for whoever reports the failed start.
  EXPECT_NE(manager_.lastStartErrors(L"Twin").find("not-a-number"), std::string::npos)
      << manager_.lastStartErrors(L"Twin");
  for (auto* process : {copy.get(), later.get()}) {
    ::kill(process->pid(), SIGKILL);
    process->wait();
  }
}

TEST_F(LocalServices, APidFileNamingAnotherProgramIsNotTheService) {
  const std::wstring key = define(L"Reused", "svc_reused", "60");
  store_.set(key, L"PidFile", regString(utf8(dir_.file("reused.pid"))));
  std::ofstream(dir_.file("reused.pid")) << ::getpid() << "\n";
  EXPECT_EQ(state(L"Reused"), kServiceStopped);
}

TEST_F(LocalServices, UnknownAndInvalidNames) {
  ServiceStatus status;
  EXPECT_FALSE(manager_.openService(L"Nothing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(manager_.queryStatus(L"a\\b", &status));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(manager_.startService(L"Nothing", {}));
  EXPECT_FALSE(manager_.activeDependents(L"Nothing").has_value());
}

TEST_F(LocalServices, CreateDefinesADemandStartServiceOnce) {
  ASSERT_TRUE(manager_.createService(L"Made", L"Made service", L"/bin/true"));
  EXPECT_TRUE(manager_.openService(L"Made"));
  EXPECT_EQ(state(L"Made"), kServiceStopped);
  const std::wstring key = std::wstring(LocalServiceManager::kServicesKey) + L"\\Made";
  EXPECT_EQ(regValueNumber(*store_.get(key, L"Start")), 3u);
  EXPECT_FALSE(manager_.createService(L"Made", L"again", L"/bin/true"));
  EXPECT_EQ(errno, EEXIST);
}

// A starter stopped (in a debugger) while it holds the store's start lock:
// another start waits for it only a bounded time, then is refused
// (EWOULDBLOCK) with nothing started, naming the store and the holder; once
// the holder has gone, it starts.
TEST_F(LocalServices, AStoppedStarterHoldingTheLockRefusesTheStartInTime) {
  define(L"Probe", "svc_probe", "60");
  const std::string lock = StartLock::storeLockFile(store_.root());
  { const StartLock made(lock); }
  auto holder = std::make_unique<test_support::StoppedLockHolder>(lock);
  ASSERT_TRUE(holder->stopped());
  errno = 0;
  ServiceStart start;
  EXPECT_FALSE(manager_.startService(L"Probe", {}, &start));
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(start.busyStore, store_.root());
  EXPECT_EQ(start.storeHolder, holder->pid());
  EXPECT_EQ(start.unrecordedIn, "");
  EXPECT_EQ(state(L"Probe"), kServiceStopped);
  holder.reset();
  EXPECT_TRUE(manager_.startService(L"Probe", {}, &start));
  EXPECT_EQ(start.busyStore, "");
  EXPECT_TRUE(becomes(L"Probe", kServiceRunning));
}

// A store whose start lock cannot be taken for another reason than a
// holder refuses the start: the refusal names the lock folder and what is
// wrong with it, and nothing runs. Once the folder is mended, it starts.
TEST_F(LocalServices, ARefusedLockFolderRefusesTheStart) {
  define(L"Probe", "svc_probe", "60");
  const std::string folder = store_.root() + "/.locks";
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> make;
    StartLock::Flaw flaw;
  } cases[] = {
      {"another user's folder", true,
       [&] {
         ::mkdir(folder.c_str(), 0700);
         (void)!::chown(folder.c_str(), 65534, 65534);
       },
       StartLock::Flaw::kOtherOwner},
      {"a link to the owner's folder", false,
       [&] { std::filesystem::create_directory_symlink(dir_.path(), folder); },
       StartLock::Flaw::kLink},
      {"a file", false, [&] { std::ofstream(folder) << "x"; }, StartLock::Flaw::kNotFolder},
      {"the owner's own open to its group", false,
       [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0750);
       },
       StartLock::Flaw::kOpenToOthers},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::fprintf(stderr, "NOT CHECKED (needs root): %s\n", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    c.make();
    ServiceStart start;
    errno = 0;
    EXPECT_FALSE(manager_.startService(L"Probe", {}, &start));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(start.lockRefused, folder);
    EXPECT_EQ(start.lockFlaw, c.flaw);
    EXPECT_EQ(start.busyStore, "");
    EXPECT_EQ(start.unrecordedIn, "");
    EXPECT_FALSE(
        store_.keyExists(std::wstring(LocalServiceManager::kServicesKey) + L"\\Probe\\Status"));
    EXPECT_EQ(state(L"Probe"), kServiceStopped);
    std::filesystem::remove(folder);
  }
  ServiceStart start;
  EXPECT_TRUE(manager_.startService(L"Probe", {}, &start));
  EXPECT_EQ(start.lockRefused, "");
  EXPECT_TRUE(becomes(L"Probe", kServiceRunning));
}

// Every entry of a folder tree below `root` (not followed into links), with
// its owner: "<uid>:<gid> <path below root>".
std::vector<std::string> ownersBelow(const std::string& root) {
  std::vector<std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat item {};
    ::lstat(it->path().c_str(), &item);
    entries.push_back(std::to_string(item.st_uid) + ":" + std::to_string(item.st_gid) + " " +
                      it->path().string().substr(root.size()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Root starts and stops a service in a store another user owns: every
// folder and file it made or rewrote there is that user's afterwards, and
// the owner's next start records itself.
TEST_F(LocalServices, RootLeavesTheOwnersStoreTheOwners) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "NOT CHECKED (needs root): root's start in another user's store\n");
    return;
  }
  constexpr uid_t kOwner = 65534;
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directory(store_.root());
  ASSERT_EQ(::chown(store_.root().c_str(), kOwner, kOwner), 0);
  define(L"Probe", "svc_probe", "60");
  ASSERT_TRUE(manager_.startService(L"Probe", {}));
  ASSERT_TRUE(becomes(L"Probe", kServiceRunning));
  ServiceStatus stopped;
  ASSERT_TRUE(manager_.stopService(L"Probe", &stopped));
  ASSERT_TRUE(becomes(L"Probe", kServiceStopped));
  ASSERT_TRUE(endOf(L"Probe").has_value()) << "the end recorded by root's reaping";
  const std::vector<std::string> entries = ownersBelow(store_.root());
  ASSERT_FALSE(entries.empty());
  for (const std::string& entry : entries) {
    EXPECT_EQ(entry.rfind("65534:65534 /", 0), 0u) << entry;
  }
  // The owner's own start, in a process of that user.
  const pid_t owner = ::fork();
  if (owner == 0) {
    const bool switched = ::setgroups(0, nullptr) == 0 &&
                          ::setresgid(kOwner, kOwner, kOwner) == 0 &&
                          ::setresuid(kOwner, kOwner, kOwner) == 0;
    RegistryStore store(store_.root());
    LocalServiceManager manager(store);
    ::_exit(!switched ? 2 : manager.startService(L"Probe", {}) ? 0 : 1);
  }
  ASSERT_GT(owner, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ServiceStatus running;
  ASSERT_TRUE(becomes(L"Probe", kServiceRunning));
  ASSERT_TRUE(manager_.queryStatus(L"Probe", &running));
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(running.processId)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, kOwner) << "the owner's start";
}

// Another user of the machine (nobody, when root runs the tests) takes
// every lock it can open where the starts of the store's owner lock: the
// store's folder and the program file it can, the lock folder and its files
// it cannot. The owner's starts go on.
TEST_F(LocalServices, AnotherUsersLocksHoldNoStartBack) {
  define(L"Probe", "svc_probe", "60");
  const std::string program = dir_.file("svc_probe");
  const std::string storeLock = StartLock::storeLockFile(store_.root());
  const std::string programLock = StartLock::programLockFile(store_.root(), program);
  {
    const StartLock made(storeLock), madeToo(programLock);
    ASSERT_TRUE(made.held() && madeToo.held());
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "NOT CHECKED (needs root): another user's locks; the lock folder's "
                 "and files' modes are checked in start_lock_test\n");
    return;
  }
  ::chmod(dir_.path().c_str(), 0755);
  const std::vector<std::string> paths = {store_.root(), program, store_.root() + "/.locks",
                                          storeLock, programLock};
  const test_support::StoppedLockHolder nobody(paths, 65534);
  ASSERT_TRUE(nobody.stopped());
  EXPECT_EQ(nobody.taken(), std::vector<bool>({true, true, false, false, false}))
      << "nobody reaches the store's folder and the program file, never the locks";
  EXPECT_TRUE(StartLock(programLock).held());
  EXPECT_TRUE(manager_.startService(L"Probe", {}));
  EXPECT_TRUE(becomes(L"Probe", kServiceRunning));
}

}  // namespace
}  // namespace platform
