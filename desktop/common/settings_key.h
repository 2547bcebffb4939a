// SettingsKey: the shared connection settings of the web and export side,
// HKEY_LOCAL_MACHINE\SOFTWARE\VELMO\KMTR in the registry's 32-bit view,
// read and written through QSettings over the registry store.
//
// Each operation of a tool opens the key afresh (one object per
// operation); nothing is cached between operations. Readers convert what
// they find: a REG_SZ "8086" reads as the number 8086, a REG_DWORD 80 as
// the text "80". Value names match case-insensitively. Each reader passes
// its own default for a missing value (see the tables in the tools).
//
// Two values that are not the system's own hold what used to be built into
// the tools: StoredPasswordKey (the cipher's key string, default "GZRW_v3")
// and DefaultWebPassword (the default web password, default "kesto947").
//
// The key holds the stored web password, so a save limits its values file
// to its owner and the web server's group (registry_access.h).
//
// REQUIRES: a QCoreApplication. Thread-safety: one object per thread.
#pragma once

#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

#include "platform/registry.h"

namespace settings_values {
inline const QString kGlobalPassword = QStringLiteral("GlobalPassword");
inline const QString kGlobalLogin = QStringLiteral("GlobalLogin");
inline const QString kGlobalPort = QStringLiteral("GlobalPort");
inline const QString kGlobalIPAddres = QStringLiteral("GlobalIPAddres");
inline const QString kDataBaseServerAddr = QStringLiteral("DataBaseServerAddr");
inline const QString kDataBaseServerPort = QStringLiteral("DataBaseServerPort");
inline const QString kInstallPath = QStringLiteral("InstallPath");
inline const QString kArchiveServerAddress = QStringLiteral("ArchiveServerAddress");
inline const QString kArchiveServerPort = QStringLiteral("ArchiveServerPort");
inline const QString kStoredPasswordKey = QStringLiteral("StoredPasswordKey");
inline const QString kDefaultWebPassword = QStringLiteral("DefaultWebPassword");
}  // namespace settings_values

class SettingsKey {
 public:
  static constexpr const char* kPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\KMTR";
  static constexpr const char* kDefaultKeyString = "GZRW_v3";
  static constexpr const char* kDefaultPassword = "kesto947";
  // The group the web server runs as; it reads the key for every request.
  // VELMO_WEB_GROUP, when set and not empty, names another (hosts whose web
  // server runs as another group; tests run by a user outside www-data).
  static constexpr const char* kWebServerGroup = "www-data";
  static QString webServerGroup();

  explicit SettingsKey(platform::RegistryStore& store = platform::RegistryStore::instance());
  ~SettingsKey();
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // False when the key's values exist but could not be read (no right to
  // read them, a broken store): the readers then give their defaults.
  bool readable() const;
  // True when the key's values file exists but is not one (it was damaged):
  // the readers give their defaults, and no write replaces it until
  // replaceDamaged().
  bool damaged() const;
  // The file that holds the key's values.
  QString file() const;
  // What the operator is told first about a damaged values file `file`, in
  // the operator's language (tool_translation.h); each tool then says what
  // it does about it.
  static QString damagedText(const QString& file);
  // Removes a damaged values file, so that the writes that follow make it
  // anew: only once the operator has been told. False when it could not be
  // removed (errno says why).
  bool replaceDamaged();
  bool contains(const QString& name) const;
  QString text(const QString& name, const QString& defaultValue) const;
  int number(const QString& name, int defaultValue) const;
  // The writes are stored together by sync(), or when the object goes.
  void setText(const QString& name, const QString& value);
  void setNumber(const QString& name, int value);

  QString keyString() const;
  QString defaultPassword() const;
  // GlobalPassword read back from its stored form; the default password
  // when it is missing.
  QString password() const;
  // GlobalPassword in its stored form.
  void setPassword(const QString& password);

  // Limits the key's file to its owner and the web server's group; done
  // before a save writes the password. False when that failed.
  bool limitReaders();
  // Writes everything set so far to the store; false when a write since
  // the key was opened failed (no permission, no room, a broken store).
  // Qt keeps the values of a failed write in its per-process copy of the
  // file, where every later reader would take them for stored; after a
  // failure they are put back to what the key held before this object
  // wrote them, so the tool still sees what the key holds. After a failure
  // errno says why, as far as a write beside the values file (file()) shows
  // it; 0 when that does not show it.
  bool sync();

 private:
  void remember(const QString& storedName);

  platform::RegistryStore& store_;
  std::unique_ptr<QSettings> settings_;
  // The values this object changed, as they were before (invalid: absent).
  QMap<QString, QVariant> before_;
};
