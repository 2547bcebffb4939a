// QSettings over the registry store. Qt programs read and write registry keys
// through QSettings with this custom format (never Qt's native format, which
// on Linux would create a file named after the key).
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "platform/registry.h"

namespace platform {

// The registered format (registered once). Names are case-sensitive inside
// QSettings: Qt on Linux ignores Qt::CaseInsensitive for custom formats, so
// the store's case-insensitive names reach a QSettings reader through
// registryValueName. Writes match names case-insensitively: setting
// "globalport" changes a stored "GlobalPort".
QSettings::Format registrySettingsFormat();

// A QSettings object on one key of the process's store, as
// QSettings("HKEY_LOCAL_MACHINE\\SOFTWARE\\...", QSettings::NativeFormat)
// with QSettings::Registry32Format or Registry64Format would be on Windows.
// Reading: REG_SZ and REG_EXPAND_SZ give QString, REG_DWORD int (uint above
// INT_MAX), REG_QWORD qlonglong, REG_MULTI_SZ QStringList, anything else
// QByteArray. Writing: strings are stored as REG_SZ, integers as REG_DWORD
// (REG_QWORD when they do not fit in 0..0xFFFFFFFF), bool as REG_SZ
// "true"/"false", string lists as REG_MULTI_SZ, byte arrays as REG_BINARY,
// everything else as its text (REG_SZ). A value the object leaves unchanged
// keeps its type and bytes; the key's default value is neither shown nor
// touched; groups are not mapped to sub-keys ("a/b" is one value name).
// Qt keeps the parsed file per process: in the process that wrote a value,
// QSettings returns the variant it was given until the file changes again.
// An invalid key path gives an object that reads nothing and cannot write
// (status AccessError after a write).
std::unique_ptr<QSettings> openRegistrySettings(const QString& key, RegView view,
                                                RegistryStore& store = RegistryStore::instance());

// The variant a reader of such a QSettings object gets for a stored value
// (the conversions above). For a reader that takes single values straight
// from the store and needs no QSettings object.
QVariant registryValueVariant(const RegValue& value);

// The spelling under which `settings` holds the value `name` (matched
// case-insensitively, as the registry does); `name` itself when it holds
// none. Read and remove values through it when their case may differ from
// the stored one.
QString registryValueName(const QSettings& settings, const QString& name);

}  // namespace platform
