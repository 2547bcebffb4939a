// VireoConnectionSettings: the typed readers of the product's settings key
// (back-end addresses and ports, public address and ports).
//
// The key is opened as "HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\VELMO\KMTR"
// in the 64-bit registry view, which is the configurator's
// HKEY_LOCAL_MACHINE\SOFTWARE\VELMO\KMTR in the 32-bit view. Value names
// match case-insensitively.
//
// A reader never fails: a value that cannot be used gives the reader's
// default. A missing value (or one stored as the text "error") also adds a
// warning of kind 6 to the request report, except for globalIPAddres and
// ipAddrForExportLinks. Readers read on every call; nothing is cached. A
// value reads as a QSettings object on the key would give it
// (platform/registry_settings.h), but straight from the store: building a
// QSettings object costs every request about half a millisecond.
//
// Thread-safety: an object is used by the function that created it.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <string>

#include "platform/registry.h"

class VireoConnectionSettings {
 public:
  static const QString kKeyPath;  // the key text above

  // Adds the key text as info of kind 6 to the request report.
  explicit VireoConnectionSettings(
      platform::RegistryStore& store = platform::RegistryStore::instance());
  ~VireoConnectionSettings();
  VireoConnectionSettings(const VireoConnectionSettings&) = delete;
  VireoConnectionSettings& operator=(const VireoConnectionSettings&) = delete;

  // Addresses are dotted IPv4 texts (four groups of one to three digits,
  // nothing around them); anything else gives "127.0.0.1".
  QString archiveServerAddress() const;  // ArchiveServerAddress, warns
  QString dataBaseServerAddr() const;    // DataBaseServerAddr, warns
  QString globalIPAddres() const;        // GlobalIPAddres, never warns
  // IPAddrForExportLinks as stored (host names allowed); when missing or
  // empty, globalIPAddres(). Never warns.
  QString ipAddrForExportLinks() const;

  // Ports: a registry number or a decimal text, returned without a range
  // test; a text that is no number gives the default without a warning.
  int archiveServerPort() const;   // ArchiveServerPort, 30300
  int dataBaseServerPort() const;  // DataBaseServerPort, 8086
  // dataBaseServerPort() and dataBaseServerAddr(), with their warnings in
  // that order, from one reading of the key.
  void dataBaseServer(int* port, QString* address) const;
  int globalPort() const;       // GlobalPort, 80
  int globalHttpsPort() const;  // GlobalHttpsPort, 443
  int globalRTSPPort() const;   // GlobalRTSPPort, 554
  int mediaServerPort() const;  // MediaServerPort, 8881

 private:
  // The key's values as one reading gave them (nullopt: the key could not
  // be read). Without one, each value is read afresh.
  using Reading = std::optional<platform::RegValueList>;

  QVariant read(const QString& name, const QVariant& fallback,
                const Reading* reading = nullptr) const;
  // The warning names the default as fallback.toString() gives it.
  QVariant readOrWarn(const QString& name, const QVariant& fallback, bool* present,
                      const Reading* reading = nullptr) const;
  int port(const QString& name, int defaultPort, const Reading* reading = nullptr) const;
  QString address(const QString& name, const Reading* reading = nullptr) const;

  platform::RegistryStore& store_;
  const std::wstring key_;
};

// Whether the whole text is a dotted IPv4 address in the settings' sense
// (no range test: 999.1.1.1 passes).
bool isDottedIPv4Text(const QString& text);
