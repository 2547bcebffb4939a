#include "platform/registry_settings.h"

#include <QByteArray>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/atomic_file.h"
#include "platform/registry_access.h"
#include "platform/text.h"

namespace platform {
namespace {

// The key behind a values file opened here, so that the write function can
// give the key and its parents their display names: QSettings creates
// missing folders itself, without them.
struct KeyOfFile {
  std::string root;
  std::wstring key;
  RegView view;
};

// What QSettings in this process last saw of each values file: the map it
// last read from it or wrote to it. QSettings hands the whole map to the
// write function, and this is what tells the caller's changes from values
// QSettings merely never saw: its unlocked reads can take a file's size and
// time after its contents, so after a write by someone else in between it
// may skip the re-read under the lock and hand over an old map. It also
// keeps what it wrote under the caller's spellings until the file changes
// again; those leftovers are no changes either.
struct FileState {
  std::optional<KeyOfFile> key;
  std::optional<QSettings::SettingsMap> seen;
};

std::mutex& filesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<QString, FileState>& files() {
  static std::map<QString, FileState> states;
  return states;
}

std::wstring foldedName(const QString& name) { return toLowerAscii(name.toStdWString()); }

QVariant toVariant(const RegValue& value) {
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      return QString::fromStdWString(regValueText(value));
    case kRegMultiSz: {
      QStringList items;
      for (const std::wstring& item : regValueItems(value)) items << QString::fromStdWString(item);
      return items;
    }
    case kRegDword:
      if (auto number = regValueNumber(value)) {
        return *number <= INT_MAX ? QVariant(static_cast<int>(*number))
                                  : QVariant(static_cast<uint>(*number));
      }
      break;
    case kRegQword:
      if (auto number = regValueNumber(value)) return QVariant(static_cast<qlonglong>(*number));
      break;
  }
  return QByteArray(reinterpret_cast<const char*>(value.data.data()),
                    static_cast<int>(value.data.size()));
}

RegValue fromSigned(qlonglong number) {
  if (number >= 0 && number <= UINT32_MAX) return regDword(static_cast<uint32_t>(number));
  return regQword(static_cast<uint64_t>(number));
}

RegValue fromUnsigned(qulonglong number) {
  return number <= UINT32_MAX ? regDword(static_cast<uint32_t>(number)) : regQword(number);
}

RegValue fromVariant(const QVariant& value) {
  switch (static_cast<QMetaType::Type>(value.userType())) {
    case QMetaType::Bool:
      return regString(value.toBool() ? L"true" : L"false");
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return fromSigned(value.toLongLong());
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
      return fromUnsigned(value.toULongLong());
    case QMetaType::QByteArray: {
      QByteArray bytes = value.toByteArray();
      return regBinary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      const QVariantList items = value.toList();
      bool allText = std::all_of(items.begin(), items.end(), [](const QVariant& item) {
        return item.canConvert<QString>();
      });
      if (!allText) break;
      std::vector<std::wstring> strings;
      for (const QVariant& item : items) strings.push_back(item.toString().toStdWString());
      return regMultiString(strings);
    }
    default:
      break;
  }
  return regString(value.toString().toStdWString());
}

bool sameVariant(const QVariant& a, const QVariant& b) {
  return a.userType() == b.userType() && a == b;
}

// The entry as QSettings last saw it: not a change of the caller's.
bool unchangedEntry(QSettings::SettingsMap::const_iterator entry,
                    const std::optional<QSettings::SettingsMap>& seen) {
  if (!seen) return false;
  const auto found = seen->constFind(entry.key());
  return found != seen->constEnd() && sameVariant(found.value(), entry.value());
}

// Which of the entries QSettings holds for one stored value (several when it
// was set under another spelling) should be stored; nullptr keeps the stored
// data.
const QVariant* wantedEntry(const std::vector<QSettings::SettingsMap::const_iterator>& entries,
                            const QString& storedSpelling, const QVariant& stored,
                            const std::optional<QSettings::SettingsMap>& seen) {
  const QVariant* wanted = nullptr;
  for (auto it : entries) {
    if (sameVariant(it.value(), stored) || unchangedEntry(it, seen)) continue;
    // A spelling other than the stored one can only come from the caller.
    if (!wanted || it.key() != storedSpelling) wanted = &it.value();
  }
  return wanted;
}

// What QSettings wants stored, laid over what the file holds now, against
// what QSettings last saw of it (`seen`): a stored name missing from
// `settings` was removed through QSettings if it saw the name, and is kept
// if it never did; an entry QSettings holds as it saw it is no change, so a
// value another writer changed or removed since stays so. Unchanged values
// keep their bytes (and so their type: a REG_EXPAND_SZ stays one).
RegValueList mergeSettings(const RegValueList& stored, const QSettings::SettingsMap& settings,
                           const std::optional<QSettings::SettingsMap>& seen) {
  std::map<std::wstring, std::vector<QSettings::SettingsMap::const_iterator>> byName;
  for (auto it = settings.begin(); it != settings.end(); ++it)
    byName[foldedName(it.key())].push_back(it);
  std::set<std::wstring> seenNames;
  if (seen) {
    for (auto it = seen->begin(); it != seen->end(); ++it) seenNames.insert(foldedName(it.key()));
  }

  RegValueList merged;
  std::set<std::wstring> done;
  for (const auto& [name, value] : stored) {
    if (name.empty()) {
      merged.emplace_back(name, value);
      continue;
    }
    std::wstring folded = toLowerAscii(name);
    auto group = byName.find(folded);
    if (group == byName.end()) {
      if (!seenNames.count(folded)) merged.emplace_back(name, value);
      continue;
    }
    done.insert(folded);
    const QVariant* wanted =
        wantedEntry(group->second, QString::fromStdWString(name), toVariant(value), seen);
    merged.emplace_back(name, wanted ? fromVariant(*wanted) : value);
  }
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (!done.insert(foldedName(it.key())).second || unchangedEntry(it, seen)) continue;
    merged.emplace_back(it.key().toStdWString(), fromVariant(it.value()));
  }
  return merged;
}

// The absolute path of the file behind a device QSettings hands over.
QString pathOf(QIODevice& device) {
  auto* file = qobject_cast<QFileDevice*>(&device);
  return file ? QFileInfo(file->fileName()).absoluteFilePath() : QString();
}

bool readRegistryFile(QIODevice& device, QSettings::SettingsMap& map) {
  auto values = parseRegValues(device.readAll().toStdString());
  if (!values) return false;
  for (const auto& [name, value] : *values) {
    // The default value has no name that QSettings could use.
    if (!name.empty()) map.insert(QString::fromStdWString(name), toVariant(value));
  }
  const QString path = pathOf(device);
  if (!path.isEmpty()) {
    std::lock_guard<std::mutex> lock(filesMutex());
    files()[path].seen = map;
  }
  return true;
}

// Called by QSettings while it holds the key's lock (the store's writers
// take the same lock), with `device` a new file that replaces the values
// file when this returns true.
bool writeRegistryFile(QIODevice& device, const QSettings::SettingsMap& map) {
  auto* file = qobject_cast<QFileDevice*>(&device);
  if (!file) return false;
  const QString path = pathOf(device);
  FileState state;
  {
    std::lock_guard<std::mutex> lock(filesMutex());
    auto found = files().find(path);
    if (found != files().end()) state = found->second;
  }
  if (state.key) RegistryStore(state.key->root).createKey(state.key->key, state.key->view);
  RegValueList stored;
  QFile current(path);
  if (current.open(QIODevice::ReadOnly)) {
    auto values = parseRegValues(current.readAll().toStdString());
    // Never replace a file that cannot be read with what little is known.
    if (!values) return false;
    stored = std::move(*values);
  } else if (current.exists()) {
    return false;
  }
  const QByteArray text =
      QByteArray::fromStdString(formatRegValues(mergeSettings(stored, map, state.seen)));
  if (device.write(text) != text.size() || !file->flush()) return false;
  // A key limited to some readers stays so (registry_access.h).
  if (!keepAccessOf(file->handle(), QFile::encodeName(path).toStdString())) return false;
  stampNewerThan(file->handle(), QFile::encodeName(path).toStdString());
  std::lock_guard<std::mutex> lock(filesMutex());
  files()[path].seen = map;
  return true;
}

}  // namespace

QVariant registryValueVariant(const RegValue& value) { return toVariant(value); }

QSettings::Format registrySettingsFormat() {
  // Qt on Linux supports case-sensitive names only for custom formats (and
  // asserts on anything else in a debug build); case is handled here.
  static const QSettings::Format format = QSettings::registerFormat(
      QStringLiteral("velmoreg"), readRegistryFile, writeRegistryFile, Qt::CaseSensitive);
  return format;
}

std::unique_ptr<QSettings> openRegistrySettings(const QString& key, RegView view,
                                                RegistryStore& store) {
  const std::wstring wideKey = key.toStdWString();
  const std::string valuesFile = store.valuesFile(wideKey, view);
  QString path;
  if (!valuesFile.empty()) {
    path = QFileInfo(QFile::decodeName(valuesFile.c_str())).absoluteFilePath();
    std::lock_guard<std::mutex> lock(filesMutex());
    FileState& state = files()[path];
    if (!state.key) state.key = KeyOfFile{store.root(), wideKey, view};
  }
  return std::make_unique<QSettings>(path, registrySettingsFormat());
}

QString registryValueName(const QSettings& settings, const QString& name) {
  const QStringList names = settings.childKeys();
  if (names.contains(name)) return name;
  const std::wstring folded = foldedName(name);
  for (const QString& candidate : names) {
    if (foldedName(candidate) == folded) return candidate;
  }
  return name;
}

}  // namespace platform
