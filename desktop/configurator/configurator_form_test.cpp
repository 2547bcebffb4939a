/*
 * Tests ConfiguratorForm against a RegistryStore kept in a fresh temporary folder, with fake tools
 * whose results the fixture sets. Each fake records its arguments together with the GlobalPort
 * stored at the moment of the call. This shows whether a value was written before or after a tool
 * ran. The tests cover the defaults, validation order, reported failures that leave values
 * unwritten, and the values and order of a successful save. A new form is built for each step, so
 * each step reads the store afresh.
 */
#include "desktop/configurator/configurator_form.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <filesystem>
#include <fstream>

#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

// The key every check reads; the form's own SettingsKey must open this same key in the store for
// the assertions to see its writes.
const std::wstring kKey = L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR";

class ConfiguratorFormTest : public ::testing::Test {
 protected:
  // Every test gets its own store folder, so values do not leak between tests.
  ConfiguratorFormTest() : store_(dir_.file("registry")) {}

  // A fresh form per call, so no replaceDamaged_ flag carries over between steps.
  ConfiguratorForm form() { return ConfiguratorForm(tools(), store_); }

  ConfiguratorForm::Tools tools() {
    ConfiguratorForm::Tools tools;
    tools.updatePasswordFile = [this](const QString& folder, const QString& login,
                                      const QString& password) {
      // The trailing "port=" shows whether the save had already written the new port when the tool
      // ran.
      calls_ << "htpasswd " + folder + " " + login + " " + password + " port=" + storedPort();
      return passwordFile_;
    };
    tools.migrate = [this](const QString& folder, int port) {
      calls_ << "migrate " + folder + " " + QString::number(port) + " port=" + storedPort();
      MigrationResult result;
      result.outcome = migration_;
      // Only kFailed gets a nonzero exit code, matching the "ended with code" sentence.
      result.exitCode = migration_ == MigrationResult::kFailed ? 3 : 0;
      return result;
    };
    return tools;
  }

  QString storedPort() const {
    const auto value = store_.get(kKey, L"GlobalPort");
    // "none" tells a missing GlobalPort apart from one stored as 80.
    return value ? QString::number(*platform::regValueNumber(*value)) : "none";
  }

  // Public port 80 equals the default, so saving these values against an empty key runs no
  // migration.
  static FormValues valid() {
    return FormValues{"10.0.0.2", 8082, "192.168.1.10", 80, "pelto", "kesto947"};
  }

  test_support::TempDir dir_;
  platform::RegistryStore store_;
  QStringList calls_;
  PasswordFileResult passwordFile_ = PasswordFileResult::kWritten;
  MigrationResult::Outcome migration_ = MigrationResult::kSucceeded;
};

TEST_F(ConfiguratorFormTest, EmptyKeyFillsDefaultsNoDiff) {
  const FormValues values = form().load();
  EXPECT_EQ(values.databaseAddress, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(values.databasePort, 8086);
  EXPECT_EQ(values.publicAddress, QString());
  EXPECT_EQ(values.publicPort, 80);
  EXPECT_EQ(values.login, QStringLiteral("pelto"));
  // The default password is the same text that valid() uses.
  EXPECT_EQ(values.password, QStringLiteral("kesto947"));
  EXPECT_FALSE(form().differs(values));
  FormValues edited = values;
  edited.password = "other";
  EXPECT_TRUE(form().differs(edited));
}

TEST_F(ConfiguratorFormTest, ValidationNeedsAPublicAddressThenALogin) {
  FormValues values = valid();
  EXPECT_EQ(ConfiguratorForm::validate(values), FormProblem::kNone);
  values.login.clear();
  EXPECT_EQ(ConfiguratorForm::validate(values), FormProblem::kNoLogin);
  values.publicAddress.clear();
  EXPECT_EQ(ConfiguratorForm::validate(values), FormProblem::kNoPublicAddress);
  // Both an invalid form and an empty key: the save returns false, runs no tool and creates no
  // key.
  EXPECT_FALSE(form().save(values, true));
  EXPECT_TRUE(calls_.isEmpty());
  EXPECT_FALSE(store_.keyExists(kKey));
}

TEST_F(ConfiguratorFormTest, APasswordMustBeLatin1Text) {
  struct Case {
    const char* name;
    const char* password;
    FormProblem problem;
  } cases[] = {
      {"ascii", "s3cret pass", FormProblem::kNone},
      {"latin-1 letters", "caf\xc3\xa9 \xc3\x9f\xc3\xbf", FormProblem::kNone},
      {"cyrillic", "\xd0\x96uk", FormProblem::kPasswordNotLatin1},
      {"euro sign",
       "\xe2\x82\xac"
       "100",
       FormProblem::kPasswordNotLatin1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormValues values = valid();
    values.password = QString::fromUtf8(c.password);
    EXPECT_EQ(ConfiguratorForm::validate(values), c.problem);
  }
  FormValues values = valid();
  values.password = QString::fromUtf8("\xd0\x96uk");
  EXPECT_FALSE(form().save(values, true));
  EXPECT_TRUE(calls_.isEmpty());
  EXPECT_FALSE(store_.keyExists(kKey));
}

TEST_F(ConfiguratorFormTest, WhatASaveCouldNotDoIsReportedAndNotRecordedAsDone) {
  // With InstallPath set, the tool paths in the messages are derived under /opt/velmo.
  store_.set(kKey, L"InstallPath", platform::regString(L"/opt/velmo"));
  FormValues values = valid();
  values.publicPort = 8080;
  values.login = "operator";
  passwordFile_ = PasswordFileResult::kToolMissing;
  migration_ = MigrationResult::kNotStarted;
  QStringList problems;
  // True despite both failures, because the form validated.
  ASSERT_TRUE(form().save(values, true, &problems));
  EXPECT_EQ(problems,
            (QStringList{"The web server's password file was not written: there is no htpasswd "
                         "program at /opt/velmo/Apache24/bin/htpasswd. The login and the "
                         "password were not saved either.",
                         "The configuration was not migrated to the new port: "
                         "/opt/velmo/ServerModules/config_migrator could not be run. The port "
                         "stays 80."}));
  // The other values are written; the port and the credentials wait for
  // their tools, so the form still differs and the next save tries again.
  EXPECT_EQ(storedPort(), "none");
  EXPECT_FALSE(store_.get(kKey, L"GlobalLogin").has_value());
  EXPECT_EQ(platform::regValueText(*store_.get(kKey, L"DataBaseServerAddr")), L"10.0.0.2");
  EXPECT_TRUE(form().differs(values));
  passwordFile_ = PasswordFileResult::kWritten;
  migration_ = MigrationResult::kSucceeded;
  calls_.clear();
  problems.clear();
  ASSERT_TRUE(form().save(values, true, &problems));
  EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
  // Both calls see port=none: the migration ran because the missing port counts as 80 against
  // 8080.
  EXPECT_EQ(calls_, (QStringList{"htpasswd /opt/velmo operator kesto947 port=none",
                                 "migrate /opt/velmo 8080 port=none"}));
  EXPECT_EQ(storedPort(), "8080");
  EXPECT_FALSE(form().differs(values));

  // A store that cannot be written (even by root: a file stands where the
  // key's folder belongs).
  test_support::TempDir broken;
  std::filesystem::create_directories(broken.path() / "registry");
  // A plain file named hklm stands where the store expects a folder, so the sync fails with
  // ENOTDIR.
  std::ofstream((broken.path() / "registry" / "hklm").string()) << "not a folder";
  platform::RegistryStore unwritable(broken.file("registry"));
  problems.clear();
  // Credentials are not flagged, but 8080 against the unwritable key's default of 80 still runs a
  // successful migration, so the last sentence is the failed sync.
  ASSERT_TRUE(ConfiguratorForm(tools(), unwritable).save(values, false, &problems));
  ASSERT_FALSE(problems.isEmpty());
  // The file and the system's reason are named.
  EXPECT_EQ(problems.last(),
            QString("The settings were not saved: the file %1 of the settings key "
                    "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR could not be written: a part of "
                    "the path is not a folder (Not a directory).")
                .arg(QString::fromStdString(unwritable.valuesFile(kKey))));
}

TEST_F(ConfiguratorFormTest, SavesSixValuesAfterTheToolsItNeeds) {
  store_.set(kKey, L"InstallPath", platform::regString(L"/opt/velmo"));
  // Only the database port edited: no tool runs.
  FormValues values = valid();
  // Flag false and port 80 equal to the default: neither tool runs.
  ASSERT_TRUE(form().save(values, false));
  EXPECT_TRUE(calls_.isEmpty());
  // In one rewrite of the key's values, the new ones after those it held.
  const std::vector<std::wstring> written = {
      L"InstallPath", L"DataBaseServerAddr", L"DataBaseServerPort", L"GlobalIPAddres",
      L"GlobalLogin", L"GlobalPassword",     L"GlobalPort"};
  // The new names follow in alphabetical order rather than in the order save sets them.
  EXPECT_EQ(store_.valueNames(kKey), written);
  EXPECT_EQ(platform::regValueText(*store_.get(kKey, L"GlobalPassword")), L"kesto947");
  // Numbers are stored as DWORD values, not as text.
  EXPECT_EQ(store_.get(kKey, L"DataBaseServerPort")->type, platform::kRegDword);

  // Credentials edited and the port changed: the password file first, then
  // the migration with the new port while the old one is still stored; a
  // second save rewrites the password file again.
  values.login = "operator";
  values.password = "secret";
  values.publicPort = 8080;
  ASSERT_TRUE(form().save(values, true));
  // The second save rewrites the password file, seeing port=8080, but runs no migration because
  // the ports now match.
  ASSERT_TRUE(form().save(values, true));
  EXPECT_EQ(calls_, (QStringList{"htpasswd /opt/velmo operator secret port=80",
                                 "migrate /opt/velmo 8080 port=80",
                                 "htpasswd /opt/velmo operator secret port=8080"}));
  // The stored form differs from the plain text "secret", yet load returns the plain password.
  EXPECT_EQ(platform::regValueText(*store_.get(kKey, L"GlobalPassword")),
            L"xcRkHj5b86MuD2muRdUtPA==");
  EXPECT_EQ(form().load().password, QStringLiteral("secret"));
  EXPECT_FALSE(form().differs(values));
}

}  // namespace
