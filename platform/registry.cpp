#include "platform/registry.h"

#include <fcntl.h>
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
#include "platform/unique_fd.h"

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

// A key's folder, open for a write. Root writing in a store that another
// user owns (its root folder is that user's) works through descriptors
// alone and follows no link below the store's root, and every folder and
// file it makes there goes to that user (handOver), so that the owner can
// write its store afterwards and root changes nothing outside it.
struct KeyFolder {
  UniqueFd fd;
  std::string path;
  bool handOver = false;
  uid_t owner = 0;
  gid_t group = 0;
};

// Opens the folder `name` of the open folder `parent`; with `make`, makes it
// (mode 0755 whatever the umask) when it is missing. A folder made by root
// for another user's store is given to that user through its descriptor,
// once checked to be the root folder just made.
int openFolder(int parent, const std::string& name, bool make, const KeyFolder& key) {
  const bool made = make && ::mkdirat(parent, name.c_str(), 0755) == 0;
  if (make && !made && errno != EEXIST) return -1;
  const int fd = ::openat(parent, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (key.handOver ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) errno = ENOTDIR;
    return -1;
  }
  struct stat item {};
  if (made && ::fstat(fd, &item) == 0 && item.st_uid == ::geteuid() && item.st_nlink == 2) {
    // Its mode whatever the umask; its owner the store's.
    if (::fchmod(fd, 0755) != 0 ||
        (key.handOver && ::fchown(fd, key.owner, key.group) != 0)) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  return fd;
}

// Replaces a key's values file. A key limited to some readers stays so
// (registry_access.h). Without handOver the values file may be a link (to a
// file several installations share), and the new file goes where it leads.
bool replaceValuesFile(const KeyFolder& key, const std::string& content) {
  std::optional<AtomicFile> file;
  struct stat old {};
  bool replaces = false;
  if (key.handOver) {
    file.emplace(key.fd.get(), kValuesFile);
    replaces = ::fstatat(key.fd.get(), kValuesFile, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(old.st_mode);
  } else {
    file.emplace(key.path + "/" + kValuesFile);
    replaces = ::stat(file->target().c_str(), &old) == 0;
    if (!replaces && errno != ENOENT) return false;
  }
  const int fd = file->fd();
  if (fd < 0 || !file->write(content) || ::fchmod(fd, kFileMode) != 0 ||
      (replaces && !keepAccessOf(fd, old)) ||
      (key.handOver && ::fchown(fd, key.owner, replaces ? old.st_gid : key.group) != 0)) {
    return false;
  }
  if (replaces) stampNewerThan(fd, old);
  return file->commit();
}

// Keeps the first display name of a key: the name file is linked into
// place only when no other writer got there first, and readers never see a
// half-written name.
// Without handOver, a link at the name leads where the file goes.
bool writeKeyName(const KeyFolder& key, const std::wstring& name) {
  struct stat there {};
  if (::fstatat(key.fd.get(), kNameFile, &there, key.handOver ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
    return true;
  }
  std::optional<AtomicFile> file;
  if (key.handOver) {
    file.emplace(key.fd.get(), kNameFile);
  } else {
    file.emplace(key.path + "/" + kNameFile);
  }
  return file->fd() >= 0 && file->write(fieldText(name) + "\n") &&
         ::fchmod(file->fd(), kFileMode) == 0 &&
         (!key.handOver || ::fchown(file->fd(), key.owner, key.group) == 0) &&
         file->commitIfAbsent();
}

std::optional<std::wstring> readKeyName(const std::string& folder) {
  auto text = readWholeFile(folder + "/" + kNameFile);
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return percentUnescape(*text);
}

std::optional<RegValueList> parseValues(const std::optional<std::string>& text) {
  if (!text) {
    if (errno == ENOENT) return RegValueList{};
    return std::nullopt;
  }
  auto values = parseRegValues(*text);
  if (!values) errno = EBADMSG;
  return values;
}

// The values of the key in `folder`; empty when it has none yet.
std::optional<RegValueList> loadValues(const std::string& folder) {
  return parseValues(readWholeFile(folder + "/" + kValuesFile));
}

// The same, of a key's folder open for a write: with handOver, only from
// the store owner's plain file of one name (never through a link, nor
// from a file of root's that another name leads to).
std::optional<RegValueList> loadValues(const KeyFolder& key) {
  if (!key.handOver) return loadValues(key.path);
  const int fd =
      ::openat(key.fd.get(), kValuesFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return parseValues(std::nullopt);
  struct stat item {};
  std::optional<std::string> text;
  if (::fstat(fd, &item) == 0 && S_ISREG(item.st_mode) && item.st_nlink == 1) {
    text = readWholeFile(fd);
  } else {
    errno = EACCES;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return parseValues(text);
}

// The lock of a key's values, in its open folder; its lock file goes to
// the store's owner with handOver.
KeyLock keyLock(const KeyFolder& key) {
  return key.handOver ? KeyLock(key.fd.get(), key.owner, key.group) : KeyLock(key.fd.get());
}

RegValueList::iterator findValue(RegValueList& values, const std::wstring& name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const auto& entry) { return sameName(entry.first, name); });
}

// Opens the folder of the key at `path`, with `make` making it and its
// parents, each with its display name, when they are missing.
bool openKeyFolder(const std::string& root, const KeyPath& path, bool make, KeyFolder* key) {
  if (make) {
    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
      errno = error.value();
      return false;
    }
  }
  // The store's root is where its path leads: the operator's choice.
  key->fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat store {};
  if (key->fd.get() < 0 || ::fstat(key->fd.get(), &store) != 0) return false;
  key->handOver = ::geteuid() == 0 && store.st_uid != 0;
  key->owner = store.st_uid;
  key->group = store.st_gid;
  key->path = path.hiveFolder;
  key->fd.reset(openFolder(key->fd.get(), path.hiveFolder.substr(path.hiveFolder.rfind('/') + 1),
                           make, *key));
  for (size_t i = 0; i < path.names.size() && key->fd.get() >= 0; ++i) {
    key->path = path.folders[i];
    key->fd.reset(openFolder(key->fd.get(), key->path.substr(key->path.rfind('/') + 1), make, *key));
    if (make && key->fd.get() >= 0 && !writeKeyName(*key, path.names[i])) return false;
  }
  if (key->fd.get() < 0 && !make && errno == ENOTDIR) errno = ENOENT;
  return key->fd.get() >= 0;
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
  KeyFolder folder;
  return path && openKeyFolder(root_, *path, true, &folder);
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
  KeyFolder folder;
  if (!openKeyFolder(root_, *path, true, &folder)) return false;
  KeyLock lock = keyLock(folder);
  if (!lock.acquire()) return false;
  auto values = loadValues(folder);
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
  return replaceValuesFile(folder, formatRegValues(*values));
}

bool RegistryStore::removeValue(const std::wstring& key, const std::wstring& name,
                                RegView view) {
  auto path = resolveKey(root_, key, view);
  if (!path) return false;
  KeyFolder folder;
  if (!openKeyFolder(root_, *path, false, &folder)) return false;
  KeyLock lock = keyLock(folder);
  if (!lock.acquire()) return false;
  auto values = loadValues(folder);
  if (!values) return false;
  auto it = findValue(*values, name);
  if (it == values->end()) {
    errno = ENOENT;
    return false;
  }
  values->erase(it);
  return replaceValuesFile(folder, formatRegValues(*values));
}

int RegistryStore::openValuesFile(const std::wstring& key, RegView view) {
  auto path = resolveKey(root_, key, view);
  if (!path) return -1;
  if (path->isHive()) {
    errno = EACCES;
    return -1;
  }
  KeyFolder folder;
  if (!openKeyFolder(root_, *path, true, &folder)) return -1;
  // A writer that got there first keeps its values.
  const int flags = O_NONBLOCK | O_CLOEXEC | (folder.handOver ? O_NOFOLLOW : 0);
  UniqueFd fd(::openat(folder.fd.get(), kValuesFile, O_RDWR | O_CREAT | O_EXCL | flags, 0600));
  if (fd.get() >= 0) {
    if (!writeAll(fd.get(), formatRegValues({})) ||
        (folder.handOver && ::fchown(fd.get(), folder.owner, folder.group) != 0)) {
      return -1;
    }
  } else if (errno == EEXIST) {
    fd.reset(::openat(folder.fd.get(), kValuesFile, O_RDONLY | flags));
  }
  struct stat item {};
  if (fd.get() < 0 || ::fstat(fd.get(), &item) != 0) return -1;
  if (folder.handOver && (!S_ISREG(item.st_mode) || item.st_nlink != 1)) {
    errno = EACCES;
    return -1;
  }
  return fd.release();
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
