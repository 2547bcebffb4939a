#include "platform/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/registry_access.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kValuesFile[] = ".values";
constexpr char kNameFile[] = ".name";
constexpr char kHiveFolder[] = "hklm";
constexpr char kValuesMagic[] = "velmo-registry-values 1";
// A lock file that nobody holds and that is older than this was left by a
// writer that died; QLockFile uses the same age.
constexpr int kStaleLockSeconds = 30;
// Windows limits key names to 255 characters.
constexpr size_t kMaxKeyNameLength = 255;

// ---- Text forms -------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

std::string toHex(const std::vector<uint8_t>& data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Percent-escapes every byte of `utf8` that `keep` refuses.
template <typename Keep>
std::string percentEscape(const std::string& utf8, Keep keep) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (keep(c, i)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

std::optional<std::wstring> percentUnescape(std::string_view text) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      utf8 += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexDigit(text[i + 1]);
    int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    utf8 += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return utf8ToWide(utf8);
}

// Folder names: the lower-cased name with only [a-z0-9 _-.] kept, and no
// leading dot, so that "." and ".." are impossible and the store's own
// files (all starting with a dot) never meet a key's folder.
std::string folderName(std::wstring_view name) {
  return percentEscape(wideToUtf8(toLowerAscii(name)), [](unsigned char c, size_t index) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ' || (c == '.' && index > 0);
  });
}

// Names inside files: readable UTF-8, with the field and line separators
// escaped.
std::string fieldText(std::wstring_view name) {
  return percentEscape(wideToUtf8(name),
                       [](unsigned char c, size_t) { return c >= 0x20 && c != 0x7F && c != '%'; });
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// ---- Key paths --------------------------------------------------------------

struct KeyPath {
  std::vector<std::wstring> names;   // below the hive, as given
  std::vector<std::string> folders;  // folders[i] holds the key names[0..i]
  std::string hiveFolder;

  bool isHive() const { return names.empty(); }
  const std::string& folder() const { return names.empty() ? hiveFolder : folders.back(); }
};

bool validKeyName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.size() <= kMaxKeyNameLength &&
         name.find(L'\0') == std::wstring::npos;
}

std::optional<KeyPath> resolveKey(const std::string& root, const std::wstring& key,
                                  RegView view) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    size_t end = key.find(L'\\', start);
    parts.push_back(key.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  // "HKLM\SOFTWARE\" names the same key as "HKLM\SOFTWARE".
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();

  if (!sameName(parts[0], L"HKLM") && !sameName(parts[0], L"HKEY_LOCAL_MACHINE")) {
    errno = EINVAL;
    return std::nullopt;
  }
  KeyPath path;
  path.names.assign(parts.begin() + 1, parts.end());
  for (const std::wstring& name : path.names) {
    if (!validKeyName(name)) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  // On 64-bit Windows a 32-bit program's HKLM\SOFTWARE is redirected.
  if (view == RegView::k32 && !path.names.empty() && sameName(path.names[0], L"SOFTWARE") &&
      (path.names.size() == 1 || !sameName(path.names[1], L"WOW6432Node"))) {
    path.names.insert(path.names.begin() + 1, L"WOW6432Node");
  }
  path.hiveFolder = root + "/" + kHiveFolder;
  std::string folder = path.hiveFolder;
  for (const std::wstring& name : path.names) {
    folder += "/" + folderName(name);
    path.folders.push_back(folder);
  }
  return path;
}

// ---- Files ------------------------------------------------------------------

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// nullopt with errno set (ENOENT when missing) when the file cannot be read.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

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

// Writes `content` to a new file beside `target`, then calls `place` to put
// it in place; the new file is removed when that fails.
template <typename Place>
bool writeBeside(const std::string& target, const std::string& content, Place place) {
  std::string temp = target + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // A key limited to some readers stays so (registry_access.h).
  bool ok = writeAll(fd, content) && ::fchmod(fd, 0644) == 0 && keepAccessOf(fd, target);
  if (ok) {
    stampNewerThan(fd, target);
    ok = ::fdatasync(fd) == 0;
  }
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = place(temp);
  if (!ok) {
    saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

bool replaceFile(const std::string& target, const std::string& content) {
  return writeBeside(target, content, [&](const std::string& temp) {
    return ::rename(temp.c_str(), target.c_str()) == 0;
  });
}

// Keeps the first display name of a key: link() fails when another writer
// got there first, and readers never see a half-written name.
bool writeKeyName(const std::string& folder, const std::wstring& name) {
  std::string target = folder + "/" + kNameFile;
  if (::access(target.c_str(), F_OK) == 0) return true;
  return writeBeside(target, fieldText(name) + "\n", [&](const std::string& temp) {
    bool ok = ::link(temp.c_str(), target.c_str()) == 0 || errno == EEXIST;
    ::unlink(temp.c_str());
    return ok;
  });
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

// ---- The write lock -----------------------------------------------------------

std::string trimmedFileText(const char* path) {
  auto text = readWholeFile(path);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

// What QLockFile writes into its lock files, so that each side can judge
// the other's lock: pid, program, host, machine id, boot id.
std::string lockFileContents() {
  static const std::string rest = [] {
    std::error_code ignored;
    std::string exe = fs::read_symlink("/proc/self/exe", ignored).filename().string();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string machine = trimmedFileText("/etc/machine-id");
    if (machine.empty()) machine = trimmedFileText("/var/lib/dbus/machine-id");
    return exe + "\n" + host + "\n" + machine + "\n" +
           trimmedFileText("/proc/sys/kernel/random/boot_id") + "\n";
  }();
  return std::to_string(::getpid()) + "\n" + rest;
}

int flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Read-modify-write of a key's values. The protocol is QLockFile's, on the
// file QSettings locks for the same key (".values.lock"): the holder creates
// the file exclusively and holds flock() on it until it removes it. Waiters
// sleep in flock() on the holder's file instead of polling.
class KeyLock {
 public:
  explicit KeyLock(const std::string& folder)
      : path_(folder + "/" + kValuesFile + ".lock") {}
  ~KeyLock() {
    if (fd_ < 0) return;
    // Removed while still locked, so that nobody takes it for stale.
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

  // Blocks until the lock is ours; false (errno set) when it cannot be.
  bool acquire() {
    for (;;) {
      int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        // A waiter may hold our new file's flock for a moment while it
        // judges it; it lets go at once.
        if (flockRetrying(fd, LOCK_EX) != 0 || !writeAll(fd, lockFileContents())) {
          int saved = errno;
          ::unlink(path_.c_str());
          ::close(fd);
          errno = saved;
          return false;
        }
        fd_ = fd;
        return true;
      }
      if (errno != EEXIST || !waitForHolder()) return false;
    }
  }

 private:
  // Sleeps until the current holder lets go; true when it is worth trying
  // again.
  bool waitForHolder() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    if (flockRetrying(fd, LOCK_EX) != 0) {
      ::close(fd);
      return false;
    }
    struct stat held, current;
    bool stillThere = ::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &current) == 0 &&
                      held.st_ino == current.st_ino && held.st_dev == current.st_dev;
    if (stillThere) {
      // Nobody holds it, yet it is there: a holder between creating and
      // locking it, a QLockFile holder between closing and removing it, or
      // one that died. Only the last case is ours to clean up, and while
      // we hold its flock nobody else can remove or judge it.
      if (isLeftOver(fd, held)) {
        ::unlink(path_.c_str());
      } else {
        ::close(fd);
        struct timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        return true;
      }
    }
    ::close(fd);
    return true;
  }

  static bool isLeftOver(int fd, const struct stat& st) {
    if (std::time(nullptr) - st.st_mtime > kStaleLockSeconds) return true;
    char buffer[512] = {};
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return false;
    std::string_view text(buffer, static_cast<size_t>(n));
    size_t pidEnd = text.find('\n');
    size_t appEnd = pidEnd == std::string_view::npos ? pidEnd : text.find('\n', pidEnd + 1);
    size_t hostEnd = appEnd == std::string_view::npos ? appEnd : text.find('\n', appEnd + 1);
    if (hostEnd == std::string_view::npos) return false;
    std::string_view host = text.substr(appEnd + 1, hostEnd - appEnd - 1);
    char ourHost[256] = {};
    ::gethostname(ourHost, sizeof ourHost - 1);
    if (!host.empty() && host != ourHost) return false;
    long pid = std::strtol(std::string(text.substr(0, pidEnd)).c_str(), nullptr, 10);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  std::string path_;
  int fd_ = -1;
};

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

uint64_t littleEndian(const std::vector<uint8_t>& data) {
  uint64_t value = 0;
  for (size_t i = data.size(); i > 0; --i) value = value << 8 | data[i - 1];
  return value;
}

std::vector<uint8_t> littleEndianBytes(uint64_t value, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace

// ---- Values -------------------------------------------------------------------

RegValue regString(const std::wstring& text, uint32_t type) {
  std::string bytes = wideToUtf16Bytes(text, true);
  return {type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

RegValue regMultiString(const std::vector<std::wstring>& items) {
  std::string bytes;
  // An empty item would end the list early, so it has no place in it.
  for (const std::wstring& item : items) {
    if (!item.empty()) bytes += wideToUtf16Bytes(item, true);
  }
  bytes += wideToUtf16Bytes(L"", true);
  return {kRegMultiSz, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

RegValue regDword(uint32_t value) { return {kRegDword, littleEndianBytes(value, 4)}; }

RegValue regQword(uint64_t value) { return {kRegQword, littleEndianBytes(value, 8)}; }

RegValue regBinary(std::vector<uint8_t> bytes) { return {kRegBinary, std::move(bytes)}; }

std::wstring regValueText(const RegValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz) return {};
  size_t end = 0;
  while (end + 1 < value.data.size() && (value.data[end] != 0 || value.data[end + 1] != 0))
    end += 2;
  return utf16BytesToWide(
      std::string_view(reinterpret_cast<const char*>(value.data.data()), end));
}

std::vector<std::wstring> regValueItems(const RegValue& value) {
  std::vector<std::wstring> items;
  if (value.type != kRegMultiSz) return items;
  std::wstring all = utf16BytesToWide(std::string_view(
      reinterpret_cast<const char*>(value.data.data()), value.data.size() & ~size_t{1}));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(L'\0', start);
    if (end == start) break;  // the empty string ends the list
    items.push_back(all.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return items;
}

std::optional<uint64_t> regValueNumber(const RegValue& value) {
  if ((value.type == kRegDword && value.data.size() == 4) ||
      (value.type == kRegQword && value.data.size() == 8))
    return littleEndian(value.data);
  return std::nullopt;
}

std::optional<RegValueList> parseRegValues(const std::string& text) {
  std::string_view rest(text);
  size_t lineEnd = rest.find('\n');
  if (rest.substr(0, lineEnd) != kValuesMagic) return std::nullopt;
  RegValueList values;
  while (lineEnd != std::string_view::npos) {
    rest.remove_prefix(lineEnd + 1);
    lineEnd = rest.find('\n');
    std::string_view line = rest.substr(0, lineEnd);
    if (line.empty()) continue;
    size_t tab1 = line.find('\t');
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    auto name = percentUnescape(line.substr(0, tab1));
    std::string typeText(line.substr(tab1 + 1, tab2 - tab1 - 1));
    char* typeEnd = nullptr;
    unsigned long type = std::strtoul(typeText.c_str(), &typeEnd, 10);
    auto data = fromHex(line.substr(tab2 + 1));
    if (!name || typeText.empty() || *typeEnd != '\0' || type > UINT32_MAX || !data)
      return std::nullopt;
    values.emplace_back(*name, RegValue{static_cast<uint32_t>(type), std::move(*data)});
  }
  return values;
}

std::string formatRegValues(const RegValueList& values) {
  std::string out = std::string(kValuesMagic) + "\n";
  for (const auto& [name, value] : values)
    out += fieldText(name) + "\t" + std::to_string(value.type) + "\t" + toHex(value.data) + "\n";
  return out;
}

void stampNewerThan(int fd, const std::string& replaced) {
  struct stat old, fresh;
  if (::stat(replaced.c_str(), &old) != 0 || ::fstat(fd, &fresh) != 0) return;
  auto millis = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  if (millis(fresh.st_mtim) > millis(old.st_mtim)) return;
  int64_t next = millis(old.st_mtim) + 1;
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(next / 1000), (next % 1000) * 1000000}};
  ::futimens(fd, times);
}

// ---- The store -----------------------------------------------------------------

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

RegistryStore& RegistryStore::instance() {
  static RegistryStore store([] {
    const char* root = std::getenv("VELMO_REGISTRY_ROOT");
    return std::string(root && *root ? root : kDefaultRoot);
  }());
  return store;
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

std::optional<RegValue> RegistryStore::get(const std::wstring& key, const std::wstring& name,
                                           RegView view) const {
  auto path = resolveKey(root_, key, view);
  if (!path) return std::nullopt;
  if (!isFolder(path->folder())) {
    errno = ENOENT;
    return std::nullopt;
  }
  auto values = loadValues(path->folder());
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
  auto it = findValue(*values, name);
  if (it == values->end()) {
    values->emplace_back(name, value);
  } else {
    it->second = value;
  }
  return replaceFile(path->folder() + "/" + kValuesFile, formatRegValues(*values));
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
  return replaceFile(path->folder() + "/" + kValuesFile, formatRegValues(*values));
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

std::string RegistryStore::valuesFile(const std::wstring& key, RegView view) const {
  auto path = resolveKey(root_, key, view);
  if (!path || path->isHive()) return {};
  return path->folder() + "/" + kValuesFile;
}

}  // namespace platform
