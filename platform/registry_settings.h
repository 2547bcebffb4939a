// QSettings over the registry store. Qt programs read and write registry keys
// through QSettings with this custom format (never Qt's native format, which
// on Linux would create a file named after the key).
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "platform/registry.h"

namespace platform {

// The registered format (registered once, case-insensitive names).
QSettings::Format registrySettingsFormat();

// A QSettings object on one key of the process's store, as
// QSettings("HKEY_LOCAL_MACHINE\\SOFTWARE\\...", QSettings::NativeFormat)
// with QSettings::Registry32Format or Registry64Format would be on Windows.
// Strings are stored as REG_SZ, integers as REG_DWORD (REG_QWORD when they do
// not fit), everything else as its text.
std::unique_ptr<QSettings> openRegistrySettings(const QString& key, RegView view,
                                                RegistryStore& store = RegistryStore::instance());

}  // namespace platform
