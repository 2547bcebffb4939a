/*
 * Tests QSettings over the registry store. Most tests write through the 32-bit view of
 * HKLM\SOFTWARE\VELMO\KMTR and check the store under its redirected WOW6432Node path. Each test
 * gets a fresh temporary directory with a store below it. The tests cover type conversion both
 * ways, values left untouched, names matched in any case, display names of created keys, and an
 * invalid key. They also cover outside writes between read and sync, concurrent writers across
 * processes and threads, and change notifications.
 */
#include "platform/registry_settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The settings key as the configurator opens it, and as the CGI program does.
const QString kKmtr32 = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR");
// The folders kKmtr32 reaches through the 32-bit view; since the path already holds WOW6432Node,
// it reaches them in either view.
const std::wstring kKmtr64 = L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR";

class RegistrySettingsTest : public ::testing::Test {
 protected:
  // Every object written through here stores its values under kKmtr64.
  std::unique_ptr<QSettings> open32() { return openRegistrySettings(kKmtr32, RegView::k32, *store_); }

  test_support::TempDir temp_;
  const std::string dir_ = temp_.path().string();
  // The store's root does not exist yet, which lets InvalidKeyReadsNothingWritesNothing check that
  // a failed write creates nothing.
  std::unique_ptr<RegistryStore> store_ = std::make_unique<RegistryStore>(dir_ + "/registry");
};

TEST_F(RegistrySettingsTest, ValuesRoundTripWithRegistryTypes) {
  struct Case {
    const char* name;
    QVariant written;
    uint32_t storedType;
    size_t storedSize;
    QVariant readBack;
  };
  // storedSize counts UTF-16 bytes with terminating NULs: "pelto" takes 12, an empty string 2,
  // "true" 10, "1.5" 8, and the list "a", "bc" 4 + 6 + 2 = 12.
  const Case cases[] = {
      {"GlobalPort", 8080, kRegDword, 4, 8080},
      {"GlobalLogin", QStringLiteral("pelto"), kRegSz, 12, QStringLiteral("pelto")},
      {"Empty", QString(), kRegSz, 2, QString()},
      {"Flag", true, kRegSz, 10, QStringLiteral("true")},
      {"Small64", qlonglong{7}, kRegDword, 4, 7},
      {"Big64", qlonglong{1} << 40, kRegQword, 8, qlonglong{1} << 40},
      {"Negative", -5, kRegQword, 8, qlonglong{-5}},
      {"BigUnsigned", 4000000000u, kRegDword, 4, 4000000000u},
      {"List", QStringList{"a", "bc"}, kRegMultiSz, 12, QStringList{"a", "bc"}},
      {"Bytes", QByteArray("\x01\x00\x02", 3), kRegBinary, 3, QByteArray("\x01\x00\x02", 3)},
      {"Real", 1.5, kRegSz, 8, QStringLiteral("1.5")},
  };
  {
    auto settings = open32();
    for (const Case& c : cases) settings->setValue(c.name, c.written);
    settings->sync();
    ASSERT_EQ(settings->status(), QSettings::NoError);
  }
  // Qt keeps what this process wrote until the file changes; after a write
  // by anyone else it reads the file, as another process does.
  ASSERT_TRUE(store_->set(kKmtr64, L"Touched", regDword(1)));
  // Naming the key by its 64-bit path and view checks that both views reach one values file.
  auto reader = openRegistrySettings(QString::fromStdWString(kKmtr64), RegView::k64, *store_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = store_->get(kKmtr64, QString(c.name).toStdWString());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, c.storedType);
    EXPECT_EQ(stored->data.size(), c.storedSize);
    QVariant back = reader->value(c.name);
    // The type is compared first so a right number in the wrong type fails: Small64, written as
    // qlonglong 7, is stored as a REG_DWORD and must read back as int.
    EXPECT_EQ(back.userType(), c.readBack.userType()) << back.typeName();
    EXPECT_EQ(back, c.readBack);
    // A reader that takes the value from the store gets the same variant.
    const QVariant direct = registryValueVariant(*stored);
    EXPECT_EQ(direct.userType(), c.readBack.userType()) << direct.typeName();
    EXPECT_EQ(direct, c.readBack);
  }
}

TEST_F(RegistrySettingsTest, UntouchedValuesKeepTypeAndBytes) {
  // No conversion is expected for type 5: its four bytes must come back as a QByteArray.
  const std::pair<std::wstring, RegValue> stored[] = {
      {L"Path", regString(L"%ROOT%\\x", kRegExpandSz)},
      {L"AllBits", regDword(0xFFFFFFFF)},
      {L"Level", regQword(2)},
      {L"", regString(L"default")},
      {L"BigEndian", RegValue{5, {0, 0, 0, 9}}},
      {L"Port", regString(L"8086")},
  };
  for (const auto& [name, value] : stored) ASSERT_TRUE(store_->set(kKmtr64, name, value));

  auto settings = open32();
  EXPECT_EQ(settings->value("Path"), QStringLiteral("%ROOT%\\x"));
  // 0xFFFFFFFF is above INT_MAX, so it reads as uint.
  EXPECT_EQ(settings->value("AllBits"), QVariant(4294967295u));
  EXPECT_EQ(settings->value("Level"), QVariant(qlonglong{2}));
  EXPECT_EQ(settings->value("BigEndian"), QByteArray("\0\0\0\x09", 4));
  // Port is stored as the string "8086"; QVariant converts it on toInt.
  EXPECT_EQ(settings->value("Port").toInt(), 8086);
  // Six stored values but five names: readRegistryFile skips the empty-named default value.
  EXPECT_EQ(settings->childKeys().size(), 5);  // the default value has no name here
  // Any write hands QSettings's whole map to the write function; the loop below checks that every
  // untouched value kept its type and bytes, the REG_EXPAND_SZ and the default value included.
  settings->setValue("Other", 1);
  settings->sync();
  ASSERT_EQ(settings->status(), QSettings::NoError);

  for (const auto& [name, value] : stored) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    auto now = store_->get(kKmtr64, name);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->type, value.type);
    EXPECT_EQ(now->data, value.data);
  }
  // A value QSettings changes takes the type of its new data.
  settings->setValue("Port", 8087);
  settings->sync();
  // 8087 is an int, so the REG_SZ is replaced by a REG_DWORD.
  EXPECT_EQ(store_->get(kKmtr64, L"Port")->type, kRegDword);
}

TEST_F(RegistrySettingsTest, NamesMatchAnyCaseKeepStoredCase) {
  ASSERT_TRUE(store_->set(kKmtr64, L"GlobalPort", regDword(80)));
  auto settings = open32();
  EXPECT_EQ(registryValueName(*settings, "globalport"), QStringLiteral("GlobalPort"));
  EXPECT_EQ(settings->value(registryValueName(*settings, "GLOBALPORT")), 80);
  EXPECT_EQ(registryValueName(*settings, "Missing"), QStringLiteral("Missing"));

  // "globalport" is merged into the stored "GlobalPort", which keeps its spelling; "NewName" is
  // appended as given.
  settings->setValue("globalport", 81);
  settings->setValue("NewName", QStringLiteral("x"));
  settings->sync();
  EXPECT_EQ(store_->valueNames(kKmtr64), (std::vector<std::wstring>{L"GlobalPort", L"NewName"}));
  EXPECT_EQ(regValueNumber(*store_->get(kKmtr64, L"GLOBALPORT")), 81u);
  // The object still holds both spellings; later writes keep the newest data.
  struct Write {
    const char* name;
    int value;
    uint32_t globalPort;
  };
  // Writing Other leaves GlobalPort 80 as QSettings saw it and globalport equal to the stored 81,
  // so 81 stays. GlobalPort 82 is the one changed entry. Then globalport 83 is the changed one,
  // and the stored spelling's 82 is skipped as seen. Other 2 changes neither, so 83 stays.
  const Write writes[] = {{"Other", 1, 81}, {"GlobalPort", 82, 82}, {"globalport", 83, 83},
                          {"Other", 2, 83}};
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    settings->setValue(write.name, write.value);
    settings->sync();
    EXPECT_EQ(regValueNumber(*store_->get(kKmtr64, L"GlobalPort")), write.globalPort);
  }
  // GlobalPort, NewName and Other.
  EXPECT_EQ(store_->valueNames(kKmtr64).size(), 3u);

  // QSettings saw both names, so mergeSettings drops them rather than keeping them as values it
  // never saw.
  settings->remove("NewName");
  settings->remove("Other");
  settings->sync();
  EXPECT_EQ(store_->valueNames(kKmtr64), std::vector<std::wstring>{L"GlobalPort"});
}

TEST_F(RegistrySettingsTest, NewKeyAndParentsGetDisplayNames) {
  // The write function creates the key before QSettings writes, so the new key and its parent get
  // the spellings "Fresh" and "Velmo" instead of their folder names.
  auto settings = openRegistrySettings("HKLM\\SOFTWARE\\Velmo\\Fresh", RegView::k64, *store_);
  settings->setValue("v", 1);
  settings->sync();
  ASSERT_EQ(settings->status(), QSettings::NoError);
  EXPECT_EQ(store_->subKeys(L"HKLM\\SOFTWARE"), std::vector<std::wstring>{L"Velmo"});
  // Looked up in another case, the parent still lists its child under the spelling it was created
  // with.
  EXPECT_EQ(store_->subKeys(L"HKLM\\SOFTWARE\\VELMO"), std::vector<std::wstring>{L"Fresh"});
}

TEST_F(RegistrySettingsTest, InvalidKeyReadsNothingWritesNothing) {
  // Another hive is an invalid key path: nothing is read, the write fails with AccessError, and no
  // store directory appears.
  auto settings = openRegistrySettings("HKEY_CURRENT_USER\\Software\\X", RegView::k64, *store_);
  EXPECT_TRUE(settings->childKeys().isEmpty());
  settings->setValue("v", 1);
  settings->sync();
  EXPECT_EQ(settings->status(), QSettings::AccessError);
  EXPECT_FALSE(fs::exists(store_->root()));
}

TEST_F(RegistrySettingsTest, StoreWriteBetweenReadAndSyncIsKept) {
  // Same-sized data each round: QSettings tells a change by size and time.
  for (uint32_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // The store writes after the object is opened, so QSettings can hold an older map than the
    // file; merging must still keep the store's ByStore while adding BySettings.
    auto settings = open32();
    ASSERT_TRUE(store_->set(kKmtr64, L"ByStore", regDword(i)));
    settings->setValue("BySettings", i);
    settings->sync();
    EXPECT_EQ(regValueNumber(*store_->get(kKmtr64, L"ByStore")), i);
    EXPECT_EQ(regValueNumber(*store_->get(kKmtr64, L"BySettings")), i);
  }
}

// QSettings reads a file without the lock and takes its size and time
// afterwards: a write by someone else in between leaves it holding an old
// map that it takes for current, and at its next write it skips the re-read
// under the lock. Here the outside write keeps the file's size and time, so
// QSettings sees no change at all.
TEST_F(RegistrySettingsTest, StaleQSettingsKeepOthersWrites) {
  ASSERT_TRUE(store_->set(kKmtr64, L"Changed", regString(L"before-the-outside-write")));
  auto settings = open32();
  ASSERT_EQ(settings->value("Changed").toString(), QStringLiteral("before-the-outside-write"));
  const std::string file = store_->valuesFile(kKmtr64);
  struct stat seen {};
  ASSERT_EQ(::stat(file.c_str(), &seen), 0);

  // Another writer changes a value and adds one; the file keeps its size.
  bool sameSize = false;
  // Each round lengthens the added value by one character until the file is back at the size
  // QSettings recorded; no match under 40 characters fails the test.
  for (size_t length = 1; length < 40 && !sameSize; ++length) {
    ASSERT_TRUE(store_->set(kKmtr64, L"Changed", regString(L"after")));
    ASSERT_TRUE(store_->set(kKmtr64, L"AddedNow", regString(std::wstring(length, L'x'))));
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    sameSize = now.st_size == seen.st_size;
  }
  ASSERT_TRUE(sameSize);
  // Restoring the recorded access and modification times makes the file look unchanged to
  // QSettings.
  const struct timespec times[2] = {seen.st_atim, seen.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  settings->setValue("BySettings", 1);
  settings->sync();
  ASSERT_EQ(settings->status(), QSettings::NoError);
  // AddedNow was never seen by QSettings, so it is kept; Changed is held as QSettings saw it,
  // which is no change, so the outside "after" stays.
  EXPECT_TRUE(store_->get(kKmtr64, L"AddedNow").has_value());
  EXPECT_EQ(regValueText(*store_->get(kKmtr64, L"Changed")), L"after");
  EXPECT_EQ(regValueNumber(*store_->get(kKmtr64, L"BySettings")), 1u);
}

TEST_F(RegistrySettingsTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 2;
  constexpr int kThreads = 2;
  constexpr int kEach = 15;
  ASSERT_TRUE(store_->createKey(kKmtr64));
  // Processes first: a child of a threaded process may inherit held locks.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        auto settings = open32();
        // Each child writes names of its own, so any lost update shows as a missing name in the
        // final count.
        settings->setValue(QStringLiteral("q%1_%2").arg(p).arg(i), i);
        settings->sync();
        ok = ok && settings->status() == QSettings::NoError;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own store object on the same root, so it competes with the children
      // only through the key's lock.
      RegistryStore store(store_->root());
      for (int i = 0; i < kEach; ++i) {
        std::wstring name = L"s" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        if (!store.set(kKmtr64, name, regDword(i))) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, 0);
  // Two processes and two threads writing 15 distinct names each give 60 values.
  EXPECT_EQ(store_->valueNames(kKmtr64).size(), size_t{(kProcesses + kThreads) * kEach});
}

TEST_F(RegistrySettingsTest, EachQSettingsSyncGivesOneNotification) {
  ASSERT_TRUE(store_->createKey(kKmtr64));
  RegistryWatch watch(*store_, kKmtr64);
  for (int round = 0; round < 2; ++round) {  // a new values file, then a replaced one
    SCOPED_TRACE(round);
    auto settings = open32();
    settings->setValue("GlobalPort", 80 + round);
    settings->setValue("GlobalLogin", "pelto");
    settings->sync();
    int seen = 0;
    while (watch.wait(0) == RegistryWatch::Result::kChanged) ++seen;
    EXPECT_EQ(seen, 1);
  }
}

}  // namespace
}  // namespace platform
