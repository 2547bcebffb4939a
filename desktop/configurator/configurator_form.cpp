/*
 * Loads, compares, validates and saves the configurator form's values through a SettingsKey opened
 * on the injected RegistryStore for each call. The save runs the injected tools: it rewrites the
 * password file when the caller reports changed credentials, and runs the migration when the port
 * differs from the stored one. It gathers a translated sentence for each failed step and writes
 * only the values whose tool succeeded. Two helpers turn each tool's result into such a sentence,
 * or into an empty text when the tool succeeded. Nothing is run or written unless validate passes.
 */
#include "desktop/configurator/configurator_form.h"

#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/settings_key.h"
#include "desktop/common/system_reason.h"

namespace sv = settings_values;

namespace {

// Checks each UTF-16 unit against 0xff, so any character outside Latin-1, including a surrogate
// pair, fails; an empty password passes.
bool isLatin1(const QString& value) {
  for (const QChar c : value) {
    if (c.unicode() > 0xff) return false;
  }
  return true;
}

// Why the password file was not written, or nothing when it was.
QString passwordFileProblem(PasswordFileResult result, const QString& installFolder) {
  // Every PasswordFileResult value has its own sentence; folder and tool paths are derived from
  // the install folder, so an empty folder still yields a sentence.
  switch (result) {
    case PasswordFileResult::kWritten:
      return QString();
    case PasswordFileResult::kBadLogin:
      return ConfiguratorForm::tr(
          "The web server's password file was not written: the login may not hold \":\" "
          "or control characters.");
    case PasswordFileResult::kBadPassword:
      return ConfiguratorForm::tr(
          "The web server's password file was not written: the password may not hold a "
          "line break.");
    case PasswordFileResult::kToolMissing:
      return ConfiguratorForm::tr(
                 "The web server's password file was not written: there is no htpasswd program "
                 "at %1.")
          .arg(htpasswdPath(installFolder));
    case PasswordFileResult::kFolderMissing:
      return ConfiguratorForm::tr(
                 "The web server's password file was not written: its folder %1 does not exist.")
          .arg(QFileInfo(passwordFilePath(installFolder)).path());
    case PasswordFileResult::kToolFailed:
      return ConfiguratorForm::tr(
                 "The web server's password file was not written: %1 failed (see the log).")
          .arg(htpasswdPath(installFolder));
    case PasswordFileResult::kNotReplaced:
      return ConfiguratorForm::tr("The web server's password file %1 could not be replaced.")
          .arg(passwordFilePath(installFolder));
  }
  // Reached only for a value that no case matches.
  return QString();
}

// Why the migration to `port` did not succeed, or nothing when it did.
QString migrationProblem(const MigrationResult& result, const QString& installFolder, int port,
                         int storedPort) {
  // Computed once because three of the sentences name the program.
  const QString program = configMigratorPath(installFolder);
  QString why;
  switch (result.outcome) {
    case MigrationResult::kSucceeded:
      return QString();
    case MigrationResult::kMissing:
      why = ConfiguratorForm::tr(
                "The configuration was not migrated to the new port %1: there is "
                "no program %2.")
                .arg(port)
                .arg(program);
      break;
    case MigrationResult::kNotStarted:
      why = ConfiguratorForm::tr(
                "The configuration was not migrated to the new port: %1 could not be run.")
                .arg(program);
      break;
    case MigrationResult::kFailed:
      // A nonzero signal takes precedence over the exit code; with signal 0 and exit code 3 the
      // sentence ends "ended with code 3."
      why = result.signal != 0 ? ConfiguratorForm::tr(
                                     "The configuration was not migrated to the new port %1: %2 "
                                     "was ended by signal %3.")
                                     .arg(port)
                                     .arg(program)
                                     .arg(result.signal)
                               : ConfiguratorForm::tr(
                                     "The configuration was not migrated to the new port %1: %2 "
                                     "ended with code %3.")
                                     .arg(port)
                                     .arg(program)
                                     .arg(result.exitCode);
      break;
  }
  // Each failure is followed by the port that stays stored, for example "The port stays 80." in
  // the test where the migration could not start.
  return why + " " + ConfiguratorForm::tr("The port stays %1.").arg(storedPort);
}

}  // namespace

ConfiguratorForm::ConfiguratorForm(Tools tools, platform::RegistryStore& store)
    : tools_(std::move(tools)), store_(store) {}

FormValues ConfiguratorForm::load(Stored* stored) const {
  const SettingsKey key(store_);
  if (stored != nullptr) {
    *stored = key.damaged() ? Stored::kDamaged : key.readable() ? Stored::kRead : Stored::kNoAccess;
  }
  FormValues values;
  values.databaseAddress = key.text(sv::kDataBaseServerAddr, QStringLiteral("127.0.0.1"));
  values.databasePort = key.number(sv::kDataBaseServerPort, 8086);
  values.publicAddress = key.text(sv::kGlobalIPAddres, QString());
  values.publicPort = key.number(sv::kGlobalPort, 80);
  values.login = key.text(sv::kGlobalLogin, QStringLiteral("pelto"));
  // Read through password(), not text(), so the caller gets the plain password back even when the
  // key holds its stored form.
  values.password = key.password();
  return values;
}

QString ConfiguratorForm::storedFile() const { return SettingsKey(store_).file(); }

// Compares with a fresh load, defaults included, so values equal to the defaults of an empty key
// do not count as a change.
bool ConfiguratorForm::differs(const FormValues& values) const {
  const FormValues stored = load();
  return values.databaseAddress != stored.databaseAddress ||
         values.databasePort != stored.databasePort ||
         values.publicAddress != stored.publicAddress || values.publicPort != stored.publicPort ||
         values.login != stored.login || values.password != stored.password;
}

// Checks run in a fixed order, so a form with neither a public address nor a login reports
// kNoPublicAddress.
FormProblem ConfiguratorForm::validate(const FormValues& values) {
  if (values.publicAddress.isEmpty()) return FormProblem::kNoPublicAddress;
  if (values.login.isEmpty()) return FormProblem::kNoLogin;
  if (!isLatin1(values.password)) return FormProblem::kPasswordNotLatin1;
  return FormProblem::kNone;
}

bool ConfiguratorForm::save(const FormValues& values, bool credentialsChanged,
                            QStringList* problems) {
  // Returns before the key is opened, so an invalid form runs no tool and creates no key.
  if (validate(values) != FormProblem::kNone) return false;
  QStringList found;
  SettingsKey key(store_);
  if (key.damaged()) {
    if (!replaceDamaged_) {
      if (problems != nullptr) {
        *problems << tr("The settings were not saved: the stored settings in the file %1 are "
                        "damaged.")
                         .arg(key.file());
      }
      // Returns true although nothing was written, since true only means the form validated; the
      // problem sentence carries the refusal.
      return true;
    }
    if (!key.replaceDamaged()) {
      // errno is copied at once, before the translation and formatting calls below.
      const int error = errno;
      if (problems != nullptr) {
        *problems << tr("The settings were not saved: the damaged file of the stored settings "
                        "%1 could not be replaced: %2.")
                         .arg(key.file(), systemReason(error));
      }
      return true;
    }
    // The flag is cleared only after a successful replacement, so a failed replacement is tried
    // again on the next save.
    replaceDamaged_ = false;  // a later damage is told anew
    logStream(2, currentThreadId(), " @ ", "saveConfig", " @ ",
              "replaced the damaged settings file ", key.file());
  }
  // The install folder comes from the stored key, not from the form, and is empty when the key has
  // none.
  const QString installFolder = key.text(sv::kInstallPath, QString());
  bool credentialsWritten = true;
  // The rewrite depends only on the caller's flag and not on a comparison with the stored login,
  // so every save with the flag set rewrites the file again.
  if (credentialsChanged) {
    const QString problem = passwordFileProblem(
        tools_.updatePasswordFile(installFolder, values.login, values.password), installFolder);
    if (!problem.isEmpty()) {
      found << problem + " " + tr("The login and the password were not saved either.");
      credentialsWritten = false;
    }
  }
  // Missing GlobalPort counts as 80, so a form port of 80 against an empty key runs no migration.
  const int storedPort = key.number(sv::kGlobalPort, 80);
  bool portMoved = true;
  if (values.publicPort != storedPort) {
    // Runs before the new port is written, so the migrator still finds the old port in the key.
    const QString problem = migrationProblem(tools_.migrate(installFolder, values.publicPort),
                                             installFolder, values.publicPort, storedPort);
    if (!problem.isEmpty()) {
      found << problem;
      portMoved = false;
    }
  }
  // Happens before setPassword, so the password is only written to a key whose readers were
  // limited; a failure here is reported but does not stop the save.
  if (!key.limitReaders()) {
    const int error = errno;
    logStream(2, currentThreadId(), " @ ", "saveConfig", " @ ",
              "couldn't limit the readers of the settings key: ", std::strerror(error));
    found << tr("The settings key could not be limited to its owner and the web server's "
                "group: %1.")
                 .arg(systemReason(error));
  }
  // Stays true when the credentials were not edited, so the form's login and password are still
  // written as they stand.
  if (credentialsWritten) {
    key.setPassword(values.password);
    key.setText(sv::kGlobalLogin, values.login);
  }
  if (portMoved) key.setNumber(sv::kGlobalPort, values.publicPort);
  key.setText(sv::kGlobalIPAddres, values.publicAddress);
  key.setText(sv::kDataBaseServerAddr, values.databaseAddress);
  key.setNumber(sv::kDataBaseServerPort, values.databasePort);
  // The set calls above only take effect here; the errno-0 branch gives a sentence without a
  // system reason.
  if (!key.sync()) {
    const int error = errno;
    logStream(1, currentThreadId(), " @ ", "saveConfig", " @ ", "couldn't write the settings key ",
              SettingsKey::kPath, " (", key.file(), "): ",
              error != 0 ? std::strerror(error) : "no reason found");
    found << (error != 0 ? tr("The settings were not saved: the file %1 of the settings key %2 "
                              "could not be written: %3.")
                               .arg(key.file(), QString::fromLatin1(SettingsKey::kPath),
                                    systemReason(error))
                         : tr("The settings were not saved: the file %1 of the settings key %2 "
                              "could not be written.")
                               .arg(key.file(), QString::fromLatin1(SettingsKey::kPath)));
  }
  // Appended after the caller's existing entries, and only once all steps have run; nothing is
  // added when all went well.
  if (problems != nullptr) *problems << found;
  return true;
}
