/*
 * Tests a file-backed registry store and the vreg tool built on it. Values must keep their
 * registry types and exact bytes when a second RegistryStore reads them from disk. Key and value
 * names match in any case but keep the case they were first given. The 32-bit view of SOFTWARE
 * maps onto WOW6432Node, and malformed paths are refused with EINVAL. Other tests cover removal,
 * concurrent writers across forked processes and threads, RegistryWatch notification and
 * cancellation, vreg's exit codes and output, and, when run as root, links planted by another
 * owner. Each test gets a fresh temporary folder from the fixture.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/registry_access.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Key most tests use. In the default view it is separate from its 32-bit form, which resolves to
// the WOW6432Node path.
const std::wstring kKmtr = L"HKLM\\SOFTWARE\\VELMO\\KMTR";
// Bounds a wait that is expected to end early; never reached when all is well.
constexpr int kGenerousMs = 60000;

// Members are initialised in declaration order: temp_ must come first, because dir_, root_ and
// store_ are all derived from its path.
class RegistryTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  const std::string dir_ = temp_.path().string();
  const std::string root_ = dir_ + "/registry";
  std::unique_ptr<RegistryStore> store_ = std::make_unique<RegistryStore>(root_);
};

// Writes two lowercase hex digits per byte, so {0x00, 0xff, 0x0a} gives "00ff0a" and an empty
// vector gives "". The third char of byte holds the terminator that snprintf writes.
std::string hexOf(const std::vector<uint8_t>& data) {
  std::string out;
  char byte[3];
  for (uint8_t b : data) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

// Each case checks the bytes a constructor builds, then reads them back through a new
// RegistryStore on the same root, so they must survive the on-disk file.
TEST_F(RegistryTest, ValuesKeepTheRegistrysTypesSizesAndBytes) {
  struct Case {
    const char* what;
    RegValue value;
    uint32_t type;
    std::string hex;
  };
  // Type 5 has no constructor here: it shows that an arbitrary type number is kept along with its
  // raw bytes.
  const Case cases[] = {
      {"REG_SZ of one digit", regString(L"3"), kRegSz, "33000000"},
      {"empty REG_SZ", regString(L""), kRegSz, "0000"},
      {"REG_EXPAND_SZ", regString(L"%T%", kRegExpandSz), kRegExpandSz, "2500540025000000"},
      {"REG_SZ outside the BMP", regString(L"\U0001F600"), kRegSz, "3dd800de0000"},
      {"REG_MULTI_SZ", regMultiString({L"a", L"bc"}), kRegMultiSz, "610000006200630000000000"},
      {"empty REG_MULTI_SZ", regMultiString({}), kRegMultiSz, "0000"},
      {"REG_DWORD", regDword(0x01020304), kRegDword, "04030201"},
      {"REG_QWORD", regQword(2), kRegQword, "0200000000000000"},
      {"REG_BINARY", regBinary({0x00, 0xff, 0x0a}), kRegBinary, "00ff0a"},
      {"unknown type", RegValue{5, {0, 0, 0, 7}}, 5, "00000007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value.type, c.type);
    EXPECT_EQ(hexOf(c.value.data), c.hex);
    // Widens the ASCII description char by char, so each case writes a distinct value named "v "
    // plus its description.
    std::wstring name = std::wstring(L"v ") + std::wstring(c.what, c.what + strlen(c.what));
    ASSERT_TRUE(store_->set(kKmtr, name, c.value));
    // Through the file, as another process sees it.
    auto back = RegistryStore(root_).get(kKmtr, name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, c.type);
    EXPECT_EQ(hexOf(back->data), c.hex);
  }
  EXPECT_EQ(regValueText(regString(L"ab")), L"ab");
  // Text ends at the first two-byte zero unit, so {'a',0,0,0,'b',0} reads as "a". A non-string
  // type reads as empty.
  EXPECT_EQ(regValueText(RegValue{kRegSz, {'a', 0, 0, 0, 'b', 0}}), L"a");
  EXPECT_EQ(regValueText(regDword(1)), L"");
  EXPECT_EQ(regValueItems(regMultiString({L"a", L"bc"})), (std::vector<std::wstring>{L"a", L"bc"}));
  EXPECT_EQ(regValueNumber(regDword(0xFFFFFFFF)), 0xFFFFFFFFu);
  EXPECT_EQ(regValueNumber(regQword(1ull << 40)), 1ull << 40);
  // A DWORD needs exactly 4 bytes and a QWORD exactly 8; two bytes under kRegDword give no number.
  EXPECT_EQ(regValueNumber(RegValue{kRegDword, {1, 2}}), std::nullopt);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheCaseGivenFirst) {
  // The second set names the same key and value in other cases, so it overwrites the data (8080 is
  // read back) but the stored name stays "GlobalPort".
  ASSERT_TRUE(store_->set(L"HKLM\\SOFTWARE\\Velmo\\KMTR", L"GlobalPort", regDword(80)));
  ASSERT_TRUE(store_->set(L"hkey_local_machine\\software\\VELMO\\kmtr", L"GLOBALPORT",
                          regDword(8080)));
  ASSERT_TRUE(store_->createKey(L"HKLM\\SOFTWARE\\VELMO\\kmtr\\Sub"));
  ASSERT_TRUE(store_->createKey(L"HKLM\\SOFTWARE\\velmo\\KMTR\\SUB"));

  auto value = store_->get(L"HKLM\\Software\\VeLmO\\Kmtr", L"globalport");
  ASSERT_TRUE(value);
  EXPECT_EQ(regValueNumber(*value), 8080u);
  EXPECT_EQ(store_->valueNames(kKmtr), std::vector<std::wstring>{L"GlobalPort"});
  // All the values of a key in one reading; a name is found in it whatever
  // its case, as by get.
  ASSERT_TRUE(store_->set(kKmtr, L"GlobalIPAddres", regString(L"10.0.0.1")));
  // Values come back in the order they were first set, not sorted.
  const auto values = store_->values(L"hklm\\software\\velmo\\kmtr");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].first, L"GlobalPort");
  EXPECT_EQ((*values)[1].first, L"GlobalIPAddres");
  const RegValue* port = platform::findRegValue(*values, L"GLOBALport");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(regValueNumber(*port), 8080u);
  EXPECT_EQ(regValueText(*platform::findRegValue(*values, L"globalipaddres")), L"10.0.0.1");
  EXPECT_EQ(platform::findRegValue(*values, L"GlobalPor"), nullptr);
  // Cleared so that the ENOENT checked below can only come from the values call on the missing
  // key.
  errno = 0;
  EXPECT_FALSE(store_->values(L"HKLM\\SOFTWARE\\Velmo\\Missing"));
  EXPECT_EQ(errno, ENOENT);
  // The sub-key keeps the case "Velmo" from the first set, though kKmtr spells it "VELMO".
  EXPECT_EQ(store_->subKeys(L"HKLM\\SOFTWARE"), std::vector<std::wstring>{L"Velmo"});
  EXPECT_EQ(store_->subKeys(kKmtr), std::vector<std::wstring>{L"Sub"});
  // The long hive name, the letter case and a trailing backslash all resolve to the same values
  // file.
  EXPECT_EQ(store_->valuesFile(kKmtr), store_->valuesFile(L"HKEY_LOCAL_MACHINE\\software\\velmo\\kmtr\\"));
}

TEST_F(RegistryTest, View32OfSoftwareIsWow6432Node) {
  struct Case {
    std::wstring key;
    RegView view;
    bool sameAsKmtr32;
  };
  // Only the 64-bit view of the plain SOFTWARE path is a separate key. The 32-bit view of it, and
  // the WOW6432Node path in either view, name the key written with RegView::k32.
  const Case cases[] = {
      {L"HKLM\\SOFTWARE\\VELMO\\KMTR", RegView::k32, true},
      {L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR", RegView::k64, true},
      {L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR", RegView::k32, true},
      {L"HKLM\\SOFTWARE\\VELMO\\KMTR", RegView::k64, false},
  };
  ASSERT_TRUE(store_->set(kKmtr, L"GlobalLogin", regString(L"pelto"), RegView::k32));
  for (const Case& c : cases) {
    // Narrows each wchar_t to char, which is enough for these ASCII keys.
    SCOPED_TRACE(std::string(c.key.begin(), c.key.end()) + (c.view == RegView::k32 ? " 32" : " 64"));
    EXPECT_EQ(store_->get(c.key, L"GlobalLogin", c.view).has_value(), c.sameAsKmtr32);
    EXPECT_EQ(store_->valuesFile(c.key, c.view) == store_->valuesFile(kKmtr, RegView::k32),
              c.sameAsKmtr32);
  }
  // Outside SOFTWARE both views name one key.
  ASSERT_TRUE(store_->set(L"HKLM\\SYSTEM\\X", L"v", regDword(1), RegView::k32));
  EXPECT_TRUE(store_->get(L"HKLM\\SYSTEM\\X", L"v", RegView::k64));
}

TEST_F(RegistryTest, PathsOutsideHiveRejectedNamesStayInRoot) {
  // Each entry breaks a different rule: empty key, another hive, a leading backslash, a POSIX
  // path, ".." or "." components, an empty component, an embedded NUL, and a component 256
  // characters long.
  const std::wstring rejected[] = {
      L"",
      L"HKCU\\Software\\X",
      L"HKEY_CURRENT_USER\\Software",
      L"\\HKLM\\SOFTWARE",
      L"/etc/passwd",
      L"HKLM\\SOFTWARE\\..\\..\\..\\escaped",
      L"HKLM\\SOFTWARE\\.\\X",
      L"HKLM\\SOFTWARE\\\\X",
      std::wstring(L"HKLM\\SOFTWARE\\a\0b", 17),
      L"HKLM\\SOFTWARE\\" + std::wstring(256, L'x'),
  };
  for (const std::wstring& key : rejected) {
    SCOPED_TRACE(std::string(key.begin(), key.end()));
    errno = 0;
    EXPECT_FALSE(store_->set(key, L"v", regDword(1)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(store_->createKey(key));
    EXPECT_FALSE(store_->keyExists(key));
    EXPECT_FALSE(store_->get(key, L"v"));
    // A rejected key has no values file: the path comes back empty rather than pointing anywhere.
    EXPECT_EQ(store_->valuesFile(key), "");
  }
  // Names that would mean something to a file system are only names here.
  const std::wstring contained[] = {
      L"HKLM\\SOFTWARE\\a/../../../../escaped",
      L"HKLM\\SOFTWARE\\...",
      L"HKLM\\SOFTWARE\\.values",
      L"HKLM\\SOFTWARE\\%2e%2e",
  };
  for (const std::wstring& key : contained) {
    SCOPED_TRACE(std::string(key.begin(), key.end()));
    ASSERT_TRUE(store_->set(key, L"v", regDword(1)));
    // The folder path is lowercased and stays directly below root_/hklm/software/, whatever dots,
    // slashes or percent signs the name holds.
    EXPECT_EQ(store_->valuesFile(key).rfind(root_ + "/hklm/software/", 0), 0u);
    EXPECT_TRUE(store_->get(key, L"v"));
  }
  // Sub-keys are listed sorted by code unit, unlike values. '%' (0x25) sorts before '.' (0x2e),
  // which sorts before 'a'. In "..." against ".values", the second '.' sorts before 'v'. The
  // insertion order was different.
  EXPECT_EQ(store_->subKeys(L"HKLM\\SOFTWARE"),
            (std::vector<std::wstring>{L"%2e%2e", L"...", L".values",
                                       L"a/../../../../escaped"}));
  // The temporary folder holds only the "registry" folder, so none of the names created a path
  // outside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(RegistryTest, RemovingValuesAndKeysShowsInTheListings) {
  const std::wstring sub = kKmtr + L"\\Sub";
  ASSERT_TRUE(store_->set(kKmtr, L"b", regDword(1)));
  ASSERT_TRUE(store_->set(kKmtr, L"a", regDword(2)));
  // The empty name is the default value; it is listed like any other name.
  ASSERT_TRUE(store_->set(kKmtr, L"", regString(L"default")));
  ASSERT_TRUE(store_->set(sub + L"\\Deeper", L"x", regDword(3)));
  EXPECT_EQ(store_->valueNames(kKmtr), (std::vector<std::wstring>{L"b", L"a", L""}));

  // Removal matches names in any case. A second removal of the same name fails with ENOENT.
  EXPECT_TRUE(store_->removeValue(kKmtr, L"B"));
  errno = 0;
  EXPECT_FALSE(store_->removeValue(kKmtr, L"b"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(store_->valueNames(kKmtr), (std::vector<std::wstring>{L"a", L""}));

  // Removing a key also removes its sub-keys, here Deeper.
  EXPECT_TRUE(store_->removeKey(sub));
  EXPECT_FALSE(store_->keyExists(sub + L"\\Deeper"));
  EXPECT_TRUE(store_->subKeys(kKmtr).empty());
  EXPECT_FALSE(store_->removeKey(sub));
  EXPECT_EQ(errno, ENOENT);
  // Removing an ancestor takes kKmtr and its values with it, so reading them fails with ENOENT.
  EXPECT_TRUE(store_->removeKey(L"HKLM\\SOFTWARE\\VELMO"));
  EXPECT_FALSE(store_->get(kKmtr, L"a"));
  EXPECT_EQ(errno, ENOENT);
  // The hive's root cannot be removed and goes on existing.
  EXPECT_FALSE(store_->removeKey(L"HKLM"));
  EXPECT_TRUE(store_->keyExists(L"HKLM"));
  // Nothing of the removal is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// The data written for value `index` of `writer`: long enough that a torn
// file could not pass for a whole one.
RegValue writerValue(int writer, int index) {
  // The letter is chosen by writer modulo 26, and the index is appended: writer 4, index 7 gives
  // 400 'e' characters followed by "7".
  return regString(std::wstring(400, L'a' + writer % 26) + std::to_wstring(index));
}

// Three forked processes and three threads each set 30 distinct names. Meanwhile, a reader thread
// checks that the listing never shrinks and that every listed value holds its full expected data.
TEST_F(RegistryTest, ConcurrentWritersLoseNothingReadersSeeWhole) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kEach = 30;
  // Each writer opens its own RegistryStore on root_ and stops with false at the first set that
  // fails.
  auto write = [&](int writer) {
    RegistryStore store(root_);
    for (int i = 0; i < kEach; ++i) {
      std::wstring name = L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
      if (!store.set(kKmtr, name, writerValue(writer, i))) return false;
    }
    return true;
  };
  ASSERT_TRUE(store_->createKey(kKmtr));
  // Processes first: a child of a threaded process may inherit held locks.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves with _exit so that it returns only its status (0 or 1), without running the
    // parent's exit handlers or test teardown.
    if (pid == 0) ::_exit(write(p) ? 0 : 1);
    children.push_back(pid);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> tornReads{0};
  std::thread reader([&] {
    size_t lastCount = 0;
    while (writing) {
      std::vector<std::wstring> names = store_->valueNames(kKmtr);
      // A listing shorter than one already seen means an entry was lost or an older file was read.
      if (names.size() < lastCount) ++tornReads;
      lastCount = std::max(lastCount, names.size());
      for (const std::wstring& name : names) {
        auto value = store_->get(kKmtr, name);
        // Names look like "w<writer>_<index>". stoi on the part after 'w' stops at the underscore,
        // and the index is parsed from after it.
        int writer = std::stoi(name.substr(1));
        int index = std::stoi(name.substr(name.find(L'_') + 1));
        if (!value || value->data != writerValue(writer, index).data) ++tornReads;
      }
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> failedThreads{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { failedThreads += write(kProcesses + t) ? 0 : 1; });
  for (std::thread& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Cleared only after every writer has finished, so the reader overlaps the whole write phase.
  writing = false;
  reader.join();

  EXPECT_EQ(failedThreads, 0);
  EXPECT_EQ(tornReads, 0);
  std::vector<std::wstring> names = store_->valueNames(kKmtr);
  // 6 writers times 30 values gives 180 names, all distinct.
  EXPECT_EQ(names.size(), size_t{(kProcesses + kThreads) * kEach});
  EXPECT_EQ(std::set<std::wstring>(names.begin(), names.end()).size(), names.size());
  // No lock file or temporary file is left behind.
  std::vector<std::string> files;
  // The key's folder must hold only .name and .values once the writers are done.
  for (const auto& entry : fs::directory_iterator(fs::path(store_->valuesFile(kKmtr)).parent_path()))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".name", ".values"}));
}

TEST_F(RegistryTest, WatchNotifiesEachWriteKeptBetweenWaits) {
  const std::wstring sub = kKmtr + L"\\Sub";
  struct Case {
    const char* what;
    std::function<void(RegistryStore&)> change;
    int notifications;
  };
  // Each case changes the store through a separate RegistryStore. Only writes to kKmtr's own
  // values count. Rewriting identical data still counts once, while reads, sub-key changes and the
  // other view count nothing.
  const Case cases[] = {
      {"a new value", [](RegistryStore& s) { s.set(kKmtr, L"a", regDword(1)); }, 1},
      {"a changed value", [](RegistryStore& s) { s.set(kKmtr, L"A", regDword(2)); }, 1},
      {"the same data again", [](RegistryStore& s) { s.set(kKmtr, L"a", regDword(2)); }, 1},
      {"a value through the other view",
       [](RegistryStore& s) {
         // With the 32-bit view this path resolves to the WOW6432Node key, which is not the key
         // being watched.
         s.set(L"HKLM\\SOFTWARE\\VELMO\\KMTR", L"w", regDword(2), RegView::k32);
       },
       0},
      {"a removed value", [](RegistryStore& s) { s.removeValue(kKmtr, L"a"); }, 1},
      {"three writes before a wait",
       [](RegistryStore& s) {
         // Three writes before a wait give three notifications: events are not merged while no one
         // waits.
         for (uint32_t i = 0; i < 3; ++i) s.set(kKmtr, L"n", regDword(i));
       },
       3},
      {"a new sub-key with a value", [&](RegistryStore& s) { s.set(sub, L"x", regDword(1)); }, 0},
      {"a removed sub-key", [&](RegistryStore& s) { s.removeKey(sub); }, 0},
      {"reading", [](RegistryStore& s) { s.get(kKmtr, L"n"); }, 0},
  };
  ASSERT_TRUE(store_->createKey(kKmtr));
  // Made after createKey: a watch on a missing key only yields kError.
  RegistryWatch watch(*store_, kKmtr);
  RegistryStore other(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(other);
    // The write has returned, so its event is queued: no time-out is needed.
    int seen = 0;
    while (watch.wait(0) == RegistryWatch::Result::kChanged) ++seen;
    EXPECT_EQ(seen, c.notifications);
  }
}

// A change wakes a blocked wait with kChanged. A cancel from another thread wakes it with
// kCancelled, and the cancel stays in force afterwards.
TEST_F(RegistryTest, AWatchWakesAWaitingThreadOnChangeAndOnCancel) {
  ASSERT_TRUE(store_->createKey(kKmtr));
  RegistryWatch watch(*store_, kKmtr);

  RegistryWatch::Result result = RegistryWatch::Result::kError;
  // The set may happen before or after the waiter blocks; either way the queued change yields
  // kChanged.
  std::thread waiter([&] { result = watch.wait(kGenerousMs); });
  ASSERT_TRUE(store_->set(kKmtr, L"v", regDword(1)));
  waiter.join();
  EXPECT_EQ(result, RegistryWatch::Result::kChanged);

  waiter = std::thread([&] { result = watch.wait(kGenerousMs); });
  watch.cancel();
  waiter.join();
  EXPECT_EQ(result, RegistryWatch::Result::kCancelled);
  // Cancelled for good, even with a change queued.
  ASSERT_TRUE(store_->set(kKmtr, L"v", regDword(2)));
  EXPECT_EQ(watch.wait(kGenerousMs), RegistryWatch::Result::kCancelled);
}

TEST_F(RegistryTest, AWatchOnAMissingOrRemovedKeyFails) {
  // Constructing a watch on a missing key or an invalid hive succeeds; the failure shows only as
  // kError from wait.
  RegistryWatch missing(*store_, kKmtr);
  EXPECT_EQ(missing.wait(kGenerousMs), RegistryWatch::Result::kError);
  RegistryWatch invalid(*store_, L"HKCU\\X");
  EXPECT_EQ(invalid.wait(kGenerousMs), RegistryWatch::Result::kError);

  ASSERT_TRUE(store_->createKey(kKmtr));
  RegistryWatch watch(*store_, kKmtr);
  // With nothing queued, wait(0) returns kTimedOut at once.
  EXPECT_EQ(watch.wait(0), RegistryWatch::Result::kTimedOut);
  ASSERT_TRUE(store_->removeKey(L"HKLM\\SOFTWARE\\VELMO"));
  // Removing an ancestor of the watched key turns the next wait into kError rather than a
  // time-out.
  EXPECT_EQ(watch.wait(kGenerousMs), RegistryWatch::Result::kError);
}

// ---- vreg ---------------------------------------------------------------------

struct RunResult {
  // Left at -1 when the spawn or the wait fails, or when the child is killed by a signal.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs vreg with the given arguments. Its environment holds only VELMO_REGISTRY_ROOT, and its
// stdout and stderr go to files in scratch, which are read back after it exits.
RunResult runVreg(const std::string& root, const std::vector<std::string>& args,
                  const std::string& scratch) {
  // The build folder holds tests/platform_tests and bin/vreg.
  const char* buildDir = std::getenv("VELMO_BUILD_DIR");
  // Without the variable, the build folder is found two levels above this test's own executable.
  std::string program =
      (buildDir ? fs::path(buildDir) : fs::read_symlink("/proc/self/exe").parent_path().parent_path())
          .string() +
      "/bin/vreg";
  std::vector<char*> argv{program.data()};
  // posix_spawn needs mutable char pointers, so the const arguments are copied first and argv
  // points into the copies.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string rootVar = "VELMO_REGISTRY_ROOT=" + root;
  char* envp[] = {rootVar.data(), nullptr};
  std::string outPath = scratch + "/out", errPath = scratch + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC clears output left by an earlier run, since every call uses the same two files.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult result;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) {
    result.err = program + ": " + std::strerror(rc);
    return result;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    result.err = std::string("waitpid: ") + std::strerror(errno);
    return result;
  }
  // The signal note goes first, and whatever the child wrote to stderr is appended after it.
  if (WIFSIGNALED(status)) result.err = "signal " + std::to_string(WTERMSIG(status)) + "\n";
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(outPath);
  result.err += readFile(errPath);
  return result;
}

TEST_F(RegistryTest, VregSetsGetsListsAndDeletes) {
  const std::string kmtr = "HKLM\\SOFTWARE\\VELMO\\KMTR";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // "*" when only the exit code matters
  };
  // Steps run in order and build on one another. Values set in the 32-bit view are read back
  // through the WOW6432Node path without a view, then deleted. 0x1F90 is printed as 8080. "@" and
  // the empty name both mean the default value. "--" makes "--x" the data, while the "--view 32"
  // before it still applies. Runtime failures exit with 1 and usage errors with 2.
  const Step steps[] = {
      {{"set", kmtr, "GlobalPort", "REG_DWORD", "0x1F90", "--view", "32"}, 0, ""},
      {{"set", kmtr, "GlobalLogin", "reg_sz", "pelto", "--view=32"}, 0, ""},
      {{"set", kmtr, "Path", "REG_EXPAND_SZ", "%ROOT%\\bin", "--view", "32"}, 0, ""},
      {{"set", kmtr, "Items", "REG_MULTI_SZ", "a", "b c", "--view", "32"}, 0, ""},
      {{"set", kmtr, "Big", "REG_QWORD", "18446744073709551615", "--view", "32"}, 0, ""},
      {{"set", kmtr, "Blob", "REG_BINARY", "00 ff,0A", "--view", "32"}, 0, ""},
      {{"set", kmtr, "@", "REG_SZ", "default", "--view", "32"}, 0, ""},
      {{"set", kmtr, "Dash", "REG_SZ", "--view", "32", "--", "--x"}, 0, ""},
      {{"get", "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR", "globalport"}, 0, "8080\n"},
      {{"get", kmtr, "GLOBALLOGIN", "--view", "32"}, 0, "pelto\n"},
      {{"get", kmtr, "Items", "--view", "32"}, 0, "a\nb c\n"},
      {{"get", kmtr, "Blob", "--view", "32"}, 0, "00ff0a\n"},
      {{"get", kmtr, "", "--view", "32"}, 0, "default\n"},
      {{"get", kmtr, "Dash", "--view", "32"}, 0, "--x\n"},
      {{"list", "HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR"},
       0,
       "GlobalPort\tREG_DWORD\t8080\nGlobalLogin\tREG_SZ\tpelto\n"
       "Path\tREG_EXPAND_SZ\t%ROOT%\\bin\nItems\tREG_MULTI_SZ\ta\\0b c\n"
       "Big\tREG_QWORD\t18446744073709551615\nBlob\tREG_BINARY\t00ff0a\n"
       "@\tREG_SZ\tdefault\nDash\tREG_SZ\t--x\n"},
      {{"list", "HKLM\\SOFTWARE", "--view", "32"}, 0, "VELMO\\\n"},
      {{"get", kmtr, "GlobalPort"}, 1, ""},
      {{"get", kmtr, "Missing", "--view", "32"}, 1, ""},
      {{"delete", kmtr, "Blob", "--view", "32"}, 0, ""},
      {{"delete", kmtr, "Blob", "--view", "32"}, 1, ""},
      {{"delete", "HKLM\\SOFTWARE\\WOW6432Node\\VELMO"}, 0, ""},
      {{"list", kmtr, "--view", "32"}, 1, ""},
      {{"get", "HKCU\\Software\\X", "v"}, 2, ""},
      {{"set", "HKLM\\SOFTWARE\\..\\X", "v", "REG_SZ", "x"}, 2, ""},
      {{"set", kmtr, "v", "REG_DWORD", "4294967296"}, 2, ""},
      {{"set", kmtr, "v", "REG_DWORD", "-1"}, 2, ""},
      {{"set", kmtr, "v", "REG_BINARY", "0g"}, 2, ""},
      {{"set", kmtr, "v", "REG_LINK", "x"}, 2, ""},
      {{"set", kmtr, "v", "REG_SZ"}, 2, ""},
      {{"set", kmtr, "v", "REG_SZ", "a", "b"}, 2, ""},
      {{"get", kmtr, "v", "--view", "16"}, 2, ""},
      {{"get", kmtr}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{}, 2, ""},
      {{"--help"}, 0, "*"},
  };
  for (const Step& step : steps) {
    std::string line;
    for (const std::string& arg : step.args) line += arg + " ";
    SCOPED_TRACE(line);
    RunResult result = runVreg(root_, step.args, dir_);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
    if (step.out != "*") {
      EXPECT_EQ(result.out, step.out);
    }
    // Every failure says why.
    EXPECT_EQ(result.err.empty(), step.exitCode == 0) << result.err;
  }
  // A store it may not change (a file in the place of its folder, which
  // stops root as well) names the store and the variable that moves it.
  const std::string blocked = dir_ + "/blocked";
  // A regular file where the store's folder should be, so the store can neither be made nor used.
  std::ofstream(blocked) << "not a folder";
  RunResult refused = runVreg(blocked, {"set", kmtr, "v", "REG_SZ", "x"}, dir_);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find(" (in the store " + blocked + "; VELMO_REGISTRY_ROOT names another)\n"),
            std::string::npos)
      << refused.err;
  // A values or name file linked where no file can be made: the reason of
  // that open, never a write on a file that was not opened.
  struct Link {
    const char* file;
    const char* target;
    const char* reason;
  } links[] = {
      {"hklm/software/velmo/kmtr/new/.values", "gone/values", "No such file or directory"},
      {"hklm/software/velmo/kmtr/new/.values", ".values", "Too many levels of symbolic links"},
      {"hklm/software/velmo/kmtr/new/.name", "../gone/name", "No such file or directory"},
  };
  // Each case rebuilds the hklm tree and plants a dangling or self-referencing link where the new
  // key's file would go. set must exit with 1 and report the reason of that failed open. A link to
  // itself gives "Too many levels of symbolic links".
  for (const Link& link : links) {
    SCOPED_TRACE(link.file);
    const fs::path file = fs::path(root_) / link.file;
    fs::remove_all(fs::path(root_) / "hklm");
    fs::create_directories(file.parent_path());
    fs::create_symlink(link.target, file);
    RunResult result = runVreg(root_, {"set", kmtr + "\\new", "v", "REG_SZ", "x"}, dir_);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "vreg: " + kmtr + "\\new: " + link.reason + " (in the store " + root_ +
                              "; VELMO_REGISTRY_ROOT names another)\n");
  }
  // The sizes are the registry's: a one-digit REG_SZ holds 4 bytes.
  ASSERT_EQ(runVreg(root_, {"set", kmtr, "Level", "REG_SZ", "3"}, dir_).exitCode, 0);
  // Read back in lowercase: the name matches in any case.
  auto level = store_->get(kKmtr, L"level");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->data.size(), 4u);
}

// Root writing in a store another user owns follows no link the owner put
// below its root and reads no file of root's that the owner linked in:
// each write is refused or made in the owner's folder, given to the owner,
// and nothing of root's outside the store changes.
TEST_F(RegistryTest, RootInAnotherUsersStoreChangesNothingOfRoots) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "NOT CHECKED (needs root): root's writes in another user's store\n");
    return;
  }
  // Uid and gid the store's folders are handed to before root writes in them.
  constexpr uid_t kOwner = 65534;
  const std::string secret = dir_ + "/secret";
  const std::string secrets = dir_ + "/secrets";
  std::filesystem::create_directory(secrets);
  ::chmod(secrets.c_str(), 0700);
  const std::wstring key = L"HKLM\\SOFTWARE\\Probe";
  const std::string folder = root_ + "/hklm/software/probe";
  struct Case {
    const char* what;
    std::string link;    // what the owner puts in place, below the root
    std::string target;  // of root's, outside the store
    bool hardLink;
    bool written;  // whether root's write goes on (in the owner's folder)
    bool limit = false;  // the write limits the key's readers
  } cases[] = {
      {"a key folder linked to root's folder", root_ + "/hklm/software", secrets, false, false},
      {"a values file linked to root's file", folder + "/.values", secret, false, false},
      {"a values file hard-linked to root's file", folder + "/.values", secret, true, false},
      {"a name file linked to root's file", folder + "/.name", secret, false, true},
      {"a values file linked to root's file, limited", folder + "/.values", secret, false, false,
       true},
      {"a values file hard-linked to root's file, limited", folder + "/.values", secret, true,
       false, true},
  };
  // Each case rebuilds the store. It writes secret in the values-file format with a single
  // "Secret" value, so if root ever took it as the key's values, that name would show up in the
  // key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(folder);
    {
      std::ofstream(secret) << formatRegValues({{L"Secret", regString(L"root's own")}});
    }
    ::chmod(secret.c_str(), 0600);
    // Hands the root and the whole chain of folders down to the key to the owner, so the store
    // belongs to another user.
    for (const std::string& made : {root_, root_ + "/hklm", root_ + "/hklm/software", folder}) {
      ASSERT_EQ(::chown(made.c_str(), kOwner, kOwner), 0);
    }
    // For the folder case, the real software folder is removed so that the link can take its
    // place.
    if (c.link == root_ + "/hklm/software") std::filesystem::remove_all(c.link);
    ASSERT_EQ(c.hardLink ? ::link(c.target.c_str(), c.link.c_str())
                         : ::symlink(c.target.c_str(), c.link.c_str()),
              0);
    // Captured before the write and compared after it: the target of root's must be left as it
    // was.
    const std::string before = test_support::portrait(c.target);
    // Either a plain set or limitKeyReaders runs as the write, and its success must match written.
    EXPECT_EQ(c.limit ? limitKeyReaders(*store_, key, RegView::k64, "root")
                      : store_->set(key, L"Level", regDword(3)),
              c.written);
    EXPECT_EQ(test_support::portrait(c.target), before);
    EXPECT_EQ(test_support::portrait(secret).rfind("0 0 ", 0), 0u);
    // A write that goes on lands in a .values owned by kOwner, and nothing is read in from root's
    // file.
    if (c.written) {
      struct stat values {};
      ASSERT_EQ(::lstat((folder + "/.values").c_str(), &values), 0);
      EXPECT_EQ(values.st_uid, kOwner);
      EXPECT_EQ(values.st_gid, kOwner);
      EXPECT_FALSE(store_->get(key, L"Secret").has_value());
    }
  }
}

}  // namespace
}  // namespace platform
