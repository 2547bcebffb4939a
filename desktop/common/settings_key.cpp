#include "desktop/common/settings_key.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <string>

#include "desktop/common/password_cipher.h"
#include "platform/atomic_file.h"
#include "platform/registry_access.h"
#include "platform/registry_settings.h"
#include "platform/registry_values.h"

SettingsKey::SettingsKey(platform::RegistryStore& store)
    : store_(store),
      settings_(platform::openRegistrySettings(QString::fromLatin1(kPath), platform::RegView::k32,
                                               store)) {}

SettingsKey::~SettingsKey() { settings_->sync(); }

bool SettingsKey::readable() const { return settings_->status() != QSettings::AccessError; }

// Read from the file itself: a second QSettings of the same file shares
// the first one's parse and does not report it again.
bool SettingsKey::damaged() const {
  QFile values(file());
  return values.open(QIODevice::ReadOnly) &&
         !platform::parseRegValues(values.readAll().toStdString());
}

QString SettingsKey::file() const {
  return QFile::decodeName(
      store_.valuesFile(QString::fromLatin1(kPath).toStdWString(), platform::RegView::k32).c_str());
}

QString SettingsKey::damagedText(const QString& file) {
  return QCoreApplication::translate(
             "SettingsKey", "The stored settings are damaged: the file %1 is not a settings file.")
      .arg(file);
}

bool SettingsKey::replaceDamaged() {
  if (!damaged()) return true;
  if (::unlink(QFile::encodeName(file()).constData()) != 0 && errno != ENOENT) return false;
  settings_ =
      platform::openRegistrySettings(QString::fromLatin1(kPath), platform::RegView::k32, store_);
  return true;
}

bool SettingsKey::contains(const QString& name) const {
  return settings_->contains(platform::registryValueName(*settings_, name));
}

QString SettingsKey::text(const QString& name, const QString& defaultValue) const {
  return settings_->value(platform::registryValueName(*settings_, name), defaultValue).toString();
}

int SettingsKey::number(const QString& name, int defaultValue) const {
  return settings_->value(platform::registryValueName(*settings_, name), defaultValue).toInt();
}

void SettingsKey::remember(const QString& storedName) {
  if (!before_.contains(storedName)) before_.insert(storedName, settings_->value(storedName));
}

// Stored together by sync() (or when the object goes), in one rewrite of
// the key's values.
void SettingsKey::setText(const QString& name, const QString& value) {
  const QString stored = platform::registryValueName(*settings_, name);
  remember(stored);
  settings_->setValue(stored, value);
}

void SettingsKey::setNumber(const QString& name, int value) {
  const QString stored = platform::registryValueName(*settings_, name);
  remember(stored);
  settings_->setValue(stored, value);
}

QString SettingsKey::keyString() const {
  return text(settings_values::kStoredPasswordKey, QString::fromLatin1(kDefaultKeyString));
}

QString SettingsKey::defaultPassword() const {
  return text(settings_values::kDefaultWebPassword, QString::fromLatin1(kDefaultPassword));
}

QString SettingsKey::password() const {
  PasswordCipher cipher;
  cipher.setKey(keyString());
  const QString fallback = defaultPassword();
  return passwordFromStoredForm(cipher, text(settings_values::kGlobalPassword, fallback), fallback);
}

void SettingsKey::setPassword(const QString& password) {
  PasswordCipher cipher;
  cipher.setKey(keyString());
  setText(settings_values::kGlobalPassword,
          storedPasswordForm(cipher, password, defaultPassword()));
}

QString SettingsKey::webServerGroup() {
  const QString group = qEnvironmentVariable("VELMO_WEB_GROUP");
  return group.isEmpty() ? QString::fromLatin1(kWebServerGroup) : group;
}

bool SettingsKey::limitReaders() {
  settings_->sync();
  return platform::limitKeyReaders(store_, QString::fromLatin1(kPath).toStdWString(),
                                   platform::RegView::k32, webServerGroup().toStdString());
}

namespace {

// Why a write of the values file `file` failed, as far as a write beside it
// shows: a folder that cannot be written (read-only, no permission), no
// room for a new file or for its bytes. 0 when such a write succeeds now.
// (QSettings keeps the reason of its own failure to itself.)
int writeProblem(const QString& file) {
  const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
  if (::access(folder.constData(), W_OK) != 0) return errno;
  // A new file beside it, removed again on return.
  platform::AtomicFile probe(QFile::encodeName(file).toStdString());
  if (probe.fd() < 0) return errno;
  // More than the values file needs: a page of the file system.
  if (!probe.write(std::string(4096, '\n'))) return errno;
  return 0;
}

}  // namespace

bool SettingsKey::sync() {
  settings_->sync();
  if (settings_->status() == QSettings::NoError) return true;
  const int error = writeProblem(file());
  for (auto it = before_.cbegin(); it != before_.cend(); ++it) {
    if (it.value().isValid()) {
      settings_->setValue(it.key(), it.value());
    } else {
      settings_->remove(it.key());
    }
  }
  before_.clear();
  settings_->sync();  // fails as well; what it leaves cached is what the key holds
  errno = error;
  return false;
}
