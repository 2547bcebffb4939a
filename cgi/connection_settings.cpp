/*
 * Reads back-end addresses and ports from one registry key, and each reader falls back to a
 * default instead of failing. read fetches a single value, either afresh from the store or from a
 * Reading taken earlier. readOrWarn wraps read and adds a report warning when the value is absent.
 * port and address build on readOrWarn, and the public readers supply the value names and
 * defaults. dataBaseServer takes one Reading so that its port and its address come from the same
 * snapshot of the key.
 */
#include "cgi/connection_settings.h"

#include <optional>

#include "cgi/request_report.h"
#include "platform/registry_settings.h"

namespace {

const QString kDefaultAddress = QStringLiteral("127.0.0.1");
// What a missing value reads as; a stored "error" therefore counts as
// missing too.
const QString kMissing = QStringLiteral("error");

}  // namespace

const QString VireoConnectionSettings::kKeyPath =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\VELMO\\KMTR");

bool isDottedIPv4Text(const QString& text) {
  // Scanned by hand: a regular expression costs its compilation in every
  // process, and every request is one.
  int groups = 0;
  int digits = 0;
  for (const QChar c : text) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
      if (++digits > 3) return false;
    } else if (c == QLatin1Char('.') && digits > 0 && groups < 3) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

VireoConnectionSettings::VireoConnectionSettings(platform::RegistryStore& store)
    : store_(store), key_(kKeyPath.toStdWString()) {
  RequestReport::instance().addInfo(kReportSettingsWarning, kKeyPath);
}

VireoConnectionSettings::~VireoConnectionSettings() = default;

QVariant VireoConnectionSettings::read(const QString& name, const QVariant& fallback,
                                       const Reading* reading) const {
  if (reading != nullptr) {
    // A Reading that is nullopt (the key could not be read) makes every value fall back, just as a
    // missing value would.
    const platform::RegValue* value =
        *reading ? platform::findRegValue(**reading, name.toStdWString()) : nullptr;
    return value != nullptr ? platform::registryValueVariant(*value) : fallback;
  }
  // Values are read afresh on every call, as the registry would give them;
  // the store matches value names whatever their case.
  const std::optional<platform::RegValue> value =
      store_.get(key_, name.toStdWString(), platform::RegView::k64);
  return value ? platform::registryValueVariant(*value) : fallback;
}

QVariant VireoConnectionSettings::readOrWarn(const QString& name, const QVariant& fallback,
                                             bool* present, const Reading* reading) const {
  // The lookup's fallback is kMissing, not the caller's default, so an absent value can be told
  // apart from any stored one. When the value is absent, the returned variant holds kMissing, so
  // callers must test present before using it.
  const QVariant value = read(name, kMissing, reading);
  *present = value.toString() != kMissing;
  if (!*present) {
    RequestReport::instance().addWarning(
        kReportSettingsWarning,
        "Failed read " + name +
            " value from registry. Using default value = " + fallback.toString());
  }
  return value;
}

int VireoConnectionSettings::port(const QString& name, int defaultPort,
                                  const Reading* reading) const {
  bool present = false;
  // The default's text is made only for a warning.
  const QVariant value = readOrWarn(name, defaultPort, &present, reading);
  bool ok = false;
  const int result = value.toInt(&ok);
  // A value toInt cannot parse, including the kMissing text, gives defaultPort. For the archive
  // port, a stored "31000" gives 31000 and "abc" gives 30300.
  return ok ? result : defaultPort;
}

QString VireoConnectionSettings::address(const QString& name, const Reading* reading) const {
  bool present = false;
  const QVariant value = readOrWarn(name, kDefaultAddress, &present, reading);
  // A stored host name such as "dbhost" is present, so it raises no warning, but it fails the
  // dotted test and still gives 127.0.0.1.
  const QString candidate = present ? value.toString() : kDefaultAddress;
  return isDottedIPv4Text(candidate) ? candidate : kDefaultAddress;
}

QString VireoConnectionSettings::archiveServerAddress() const {
  return address(QStringLiteral("ArchiveServerAddress"));
}

QString VireoConnectionSettings::dataBaseServerAddr() const {
  return address(QStringLiteral("DataBaseServerAddr"));
}

QString VireoConnectionSettings::globalIPAddres() const {
  // Uses read rather than readOrWarn, so a missing GlobalIPAddres is never reported.
  const QString text = read(QStringLiteral("GlobalIPAddres"), kDefaultAddress).toString();
  return isDottedIPv4Text(text) ? text : kDefaultAddress;
}

QString VireoConnectionSettings::ipAddrForExportLinks() const {
  const QString text = read(QStringLiteral("IPAddrForExportLinks"), QVariant()).toString();
  // A missing value (a null QVariant, which converts to an empty string) or an empty stored text
  // falls back; any other text, host names included, is returned untested.
  return text.isEmpty() ? globalIPAddres() : text;
}

int VireoConnectionSettings::archiveServerPort() const {
  return port(QStringLiteral("ArchiveServerPort"), 30300);
}

int VireoConnectionSettings::dataBaseServerPort() const {
  return port(QStringLiteral("DataBaseServerPort"), 8086);
}

void VireoConnectionSettings::dataBaseServer(int* port, QString* address) const {
  // One snapshot serves both readers, so the port and address cannot come from different writes to
  // the key; the port's warning is added before the address's.
  const Reading reading = store_.values(key_, platform::RegView::k64);
  *port = this->port(QStringLiteral("DataBaseServerPort"), 8086, &reading);
  *address = this->address(QStringLiteral("DataBaseServerAddr"), &reading);
}

int VireoConnectionSettings::globalPort() const {
  return port(QStringLiteral("GlobalPort"), 80);
}

int VireoConnectionSettings::globalHttpsPort() const {
  return port(QStringLiteral("GlobalHttpsPort"), 443);
}

int VireoConnectionSettings::globalRTSPPort() const {
  return port(QStringLiteral("GlobalRTSPPort"), 554);
}

int VireoConnectionSettings::mediaServerPort() const {
  return port(QStringLiteral("MediaServerPort"), 8881);
}
