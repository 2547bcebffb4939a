#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/registry_access.h"
#include "platform/registry_key_lock.h"
#include "platform/registry_key_path.h"
#include "platform/registry_names.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using registry_detail::fieldText;
using registry_detail::KeyLock;
using registry_detail::KeyPath;
using registry_detail::percentUnescape;
using registry_detail::resolveKey;
using registry_detail::sameName;

constexpr char kValuesFile[] = ".values";
constexpr char kNameFile[] = ".name";
// Every file of the store: read by every program of the system whatever its
// user (the CGI program runs as the web server's user).
constexpr unsigned kFileMode = 0644;

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The registry is read by every program of the system whatever its user
// (the CGI program runs as the web server's user), so the store does not
// inherit a restrictive umask.
bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return ::chmod(path.c_str(), 0755) == 0;
  if (errno == EEXIST && isFolder(path)) return true;
  if (errno == EEXIST) errno = ENOTDIR;
  return false;
}

// Replaces a key's values file. A key limited to some readers stays so
// (registry_access.h).
bool replaceValuesFile(const std::string& target, const std::string& content) {
  AtomicFile file(target);
  if (file.fd() < 0 || !file.write(content) || ::fchmod(file.fd(), kFileMode) != 0 ||
      !keepAccessOf(file.fd(), target)) {
    return false;
  }
  stampNewerThan(file.fd(), target);
  return file.commit();
}

// Keeps the first display name of a key: the name file is linked into
// place only when no other writer got there first, and readers never see a
// half-written name.
bool writeKeyName(const std::string& folder, const std::wstring& name) {
  const std::string target = folder + "/" + kNameFile;
  if (::access(target.c_str(), F_OK) == 0) return true;
  AtomicFile file(target);
  return file.fd() >= 0 && file.write(fieldText(name) + "\n") &&
         ::fchmod(file.fd(), kFileMode) == 0 && file.commitIfAbsent();
}

std::optional<std::wstring> readKeyName(const std::string& folder) {
  auto text = readWholeFile(folder + "/" + kNameFile);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return percentUnescape(*text);
}

// The values of the key in `folder`; empty when it has none yet.
std::optional<RegValueList> loadValues(const std::string& folder) {
  auto text = readWholeFile(folder + "/" + kValuesFile);
  if (!text) {
    if (errno == ENOENT) return RegValueList{};
    return std::nullopt;
  }
  auto values = parseRegValues(*text);
  if (!values) errno = EBADMSG;
  return values;
}

RegValueList::iterator findValue(RegValueList& values, const std::wstring& name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const auto& entry) { return sameName(entry.first, name); });
}

// Creates the folders of the key and of its parents, each with its display
// name.
bool makeKeyFolders(const std::string& root, const KeyPath& path) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    errno = error.value();
    return false;
  }
  if (!makeFolder(path.hiveFolder)) return false;
  for (size_t i = 0; i < path.names.size(); ++i) {
    if (!makeFolder(path.folders[i]) || !writeKeyName(path.folders[i], path.names[i]))
      return false;
  }
  return true;
}

}  // namespace

// ---- The store -----------------------------------------------------------------

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Never destroyed: threads that outlive main (a player made while the
// process exits) may still read the registry.
RegistryStore& RegistryStore::instance() {
  static RegistryStore* const store = new RegistryStore([] {
    const char* root = std::getenv("VELMO_REGISTRY_ROOT");
    return std::string(root && *root ? root : kDefaultRoot);
  }());
  return *store;
}

bool RegistryStore::keyExists(const std::wstring& key, RegView view) const {
  auto path = resolveKey(root_, key, view);
  if (!path) return false;
  if (path->isHive()) return true;
  if (isFolder(path->folder())) return true;
  errno = ENOENT;
  return false;
}

bool RegistryStore::createKey(const std::wstring& key, RegView view) {
  auto path = resolveKey(root_, key, view);
  return path && makeKeyFolders(root_, *path);
}

std::optional<RegValueList> RegistryStore::values(const std::wstring& key, RegView view) const {
  auto path = resolveKey(root_, key, view);
  if (!path) return std::nullopt;
  if (!isFolder(path->folder())) {
    errno = ENOENT;
    return std::nullopt;
  }
  return loadValues(path->folder());
}

std::optional<RegValue> RegistryStore::get(const std::wstring& key, const std::wstring& name,
                                           RegView view) const {
  auto values = this->values(key, view);
  if (!values) return std::nullopt;
  auto it = findValue(*values, name);
  if (it == values->end()) {
    errno = ENOENT;
    return std::nullopt;
  }
  return it->second;
}

bool RegistryStore::set(const std::wstring& key, const std::wstring& name, const RegValue& value,
                        RegView view) {
  return setValues(key, {{name, value}}, {}, view);
}

bool RegistryStore::setValues(const std::wstring& key, const RegValueList& changes,
                              const std::vector<std::wstring>& removed, RegView view) {
  auto path = resolveKey(root_, key, view);
  if (!path) return false;
  if (path->isHive()) {
    errno = EACCES;
    return false;
  }
  if (!makeKeyFolders(root_, *path)) return false;
  KeyLock lock(path->folder());
  if (!lock.acquire()) return false;
  auto values = loadValues(path->folder());
  if (!values) return false;
  for (const std::wstring& name : removed) {
    if (auto it = findValue(*values, name); it != values->end()) values->erase(it);
  }
  for (const auto& [name, value] : changes) {
    auto it = findValue(*values, name);
    if (it == values->end()) {
      values->emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  return replaceValuesFile(path->folder() + "/" + kValuesFile, formatRegValues(*values));
}

bool RegistryStore::removeValue(const std::wstring& key, const std::wstring& name,
                                RegView view) {
  auto path = resolveKey(root_, key, view);
  if (!path) return false;
  if (!isFolder(path->folder())) {
    errno = ENOENT;
    return false;
  }
  KeyLock lock(path->folder());
  if (!lock.acquire()) return false;
  auto values = loadValues(path->folder());
  if (!values) return false;
  auto it = findValue(*values, name);
  if (it == values->end()) {
    errno = ENOENT;
    return false;
  }
  values->erase(it);
  return replaceValuesFile(path->folder() + "/" + kValuesFile, formatRegValues(*values));
}

bool RegistryStore::removeKey(const std::wstring& key, RegView view) {
  auto path = resolveKey(root_, key, view);
  if (!path) return false;
  if (path->isHive()) {
    errno = EACCES;
    return false;
  }
  if (!isFolder(path->folder())) {
    errno = ENOENT;
    return false;
  }
  // Moved out of the tree in one step, so that nobody sees half a removal;
  // a writer still busy in the moved folder fails as on a deleted key.
  std::string trash = root_ + "/.removed-XXXXXX";
  if (!::mkdtemp(trash.data())) return false;
  bool moved = ::rename(path->folder().c_str(), (trash + "/key").c_str()) == 0;
  int saved = errno;
  std::error_code ignored;
  fs::remove_all(trash, ignored);
  errno = saved;
  return moved;
}

std::vector<std::wstring> RegistryStore::valueNames(const std::wstring& key,
                                                    RegView view) const {
  std::vector<std::wstring> names;
  auto path = resolveKey(root_, key, view);
  if (!path) return names;
  auto values = loadValues(path->folder());
  if (!values) return names;
  for (const auto& entry : *values) names.push_back(entry.first);
  return names;
}

std::vector<std::wstring> RegistryStore::subKeys(const std::wstring& key, RegView view) const {
  std::vector<std::wstring> names;
  auto path = resolveKey(root_, key, view);
  if (!path) return names;
  std::error_code error;
  for (fs::directory_iterator it(path->folder(), error), end; !error && it != end;
       it.increment(error)) {
    std::string folder = it->path().filename().string();
    std::error_code typeError;
    if (folder.empty() || folder[0] == '.' || !it->is_directory(typeError)) continue;
    // A key whose name file is not written yet shows its folder's name.
    auto name = readKeyName(it->path().string());
    if (!name) name = percentUnescape(folder);
    if (name) names.push_back(*name);
  }
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return toLowerAscii(a) < toLowerAscii(b);
  });
  return names;
}

const RegValue* findRegValue(const RegValueList& values, std::wstring_view name) {
  for (const auto& entry : values) {
    if (sameName(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

std::string RegistryStore::valuesFile(const std::wstring& key, RegView view) const {
  auto path = resolveKey(root_, key, view);
  if (!path || path->isHive()) return {};
  return path->folder() + "/" + kValuesFile;
}

}  // namespace platform
