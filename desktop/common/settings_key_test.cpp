/*
 * Tests SettingsKey against a RegistryStore in a temporary folder. Values are written straight
 * into the store under the key's 64-bit path, and SettingsKey objects opened on the same store
 * read them through the 32-bit view. The tests cover type conversion and defaults, the stored form
 * of the password under the default and a changed key string, and the mode and group of the values
 * file. Most blocks close a SettingsKey before checking the store, because its destructor is what
 * syncs the writes.
 */
#include "desktop/common/settings_key.h"

#include <grp.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/test_support.h"
#include "tests/support/web_group.h"

namespace {

class SettingsKeyTest : public ::testing::Test {
 protected:
  SettingsKeyTest() : store_(dir_.file("registry")) {}

  // The store path where the 32-bit view of the key lives, so what the store sets here is what
  // SettingsKey reads.
  std::wstring key64() const { return L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR"; }

  test_support::TempDir dir_;
  platform::RegistryStore store_;
};

TEST_F(SettingsKeyTest, Reads32BitViewWithDefaultsAndTypes) {
  // Lower case on purpose: names match case-insensitively, and this REG_SZ must read as the number
  // 8080.
  store_.set(key64(), L"globalport", platform::regString(L"8080"));
  store_.set(key64(), L"DataBaseServerPort", platform::regDword(8086));
  SettingsKey settings(store_);
  EXPECT_EQ(settings.number(settings_values::kGlobalPort, 80), 8080);
  EXPECT_EQ(settings.text(settings_values::kDataBaseServerPort, ""), QStringLiteral("8086"));
  EXPECT_EQ(settings.text(settings_values::kGlobalLogin, "pelto"), QStringLiteral("pelto"));
  EXPECT_FALSE(settings.contains(settings_values::kGlobalLogin));
  // GlobalPassword is absent, so password() falls back to the default password.
  EXPECT_EQ(settings.password(), QStringLiteral("kesto947"));
}

TEST_F(SettingsKeyTest, PasswordsKeepStoredFormUnderTheKey) {
  {
    SettingsKey settings(store_);
    settings.setPassword("kesto947");
  }
  // The default password is stored as it is, not encrypted.
  EXPECT_EQ(platform::regValueText(*store_.get(key64(), L"GlobalPassword")), L"kesto947");
  {
    SettingsKey settings(store_);
    settings.setPassword("secret");
  }
  EXPECT_EQ(platform::regValueText(*store_.get(key64(), L"GlobalPassword")),
            L"xcRkHj5b86MuD2muRdUtPA==");
  EXPECT_EQ(SettingsKey(store_).password(), QStringLiteral("secret"));

  // An installation that changed the key string and the default password.
  store_.set(key64(), L"StoredPasswordKey", platform::regString(L"other key"));
  store_.set(key64(), L"DefaultWebPassword", platform::regString(L"changed"));
  // Under the new key string, the old cipher text decrypts to something else.
  EXPECT_NE(SettingsKey(store_).password(), QStringLiteral("secret"));
  {
    SettingsKey settings(store_);
    // "changed" is now the default and is stored unchanged. sync() writes it before the next
    // setPassword, whose encrypted form the destructor stores.
    settings.setPassword("changed");
    settings.sync();
    EXPECT_EQ(platform::regValueText(*store_.get(key64(), L"GlobalPassword")), L"changed");
    settings.setPassword("secret");
  }
  EXPECT_EQ(SettingsKey(store_).password(), QStringLiteral("secret"));
}

TEST_F(SettingsKeyTest, PasswordKeyReadableByOwnerAndWebGroup) {
  group* web = getgrnam(test_support::webGroupChecked().toLocal8Bit().constData());
  ASSERT_NE(web, nullptr) << "the web server's group is missing";
  const gid_t webGroup = web->gr_gid;
  {
    SettingsKey settings(store_);
    // limitReaders comes before the password is written, as a save does.
    ASSERT_TRUE(settings.limitReaders());
    settings.setPassword("secret");
    settings.setText(settings_values::kGlobalLogin, "admin");
  }
  // Writers of every kind keep the limit: QSettings above, the store here.
  store_.set(key64(), L"GlobalPort", platform::regDword(81));
  struct stat info {};
  ASSERT_EQ(stat(store_.valuesFile(key64()).c_str(), &info), 0);
  // 0640: owner reads and writes, the group reads, others get nothing.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_gid, webGroup);
  EXPECT_EQ(SettingsKey(store_).password(), QStringLiteral("secret"));
  EXPECT_EQ(SettingsKey(store_).number(settings_values::kGlobalPort, 80), 81);
}

}  // namespace
