#include "common/product_install.h"

#include <errno.h>

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "platform/process_info.h"
#include "platform/product_lock.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vr_util {
namespace {

constexpr wchar_t kProductKeyPrefix[] = L"HKLM\\SOFTWARE\\VELMO\\";
// The install folder value is read into 260 wide characters.
constexpr size_t kInstallPathBytes = 260 * 2;

const SoftwareType kSoftwareTypes[kSoftwareTypeCount] = {
    {0, L"VIREO_PRO", L"INSTALLPATH", L"Path", L"Vireo Video Driver"},
    {1, L"VireoVideoLite", nullptr, L"InstallPath", L"Vireo Video Lite"},
};

platform::RegistryStore* g_testRegistry = nullptr;

// The one lookup of lookUpProductOncePerProcess: made by the first caller,
// shared by all.
std::atomic<bool> g_lookUpOnce{false};

struct LookupResult {
  platform::RegistryStore* store = nullptr;  // null: no product key
  std::wstring path;
};

ProductKey lookUpProductKey() {
  ProductKey key;
  try {
    productInstallPath(&key);
  } catch (...) {
    key.close();
  }
  return key;
}

// Never destroyed: threads that outlive main (a log opened while the process
// exits) may still look for the product key.
const LookupResult& onceLookup() {
  static const LookupResult& result = *new LookupResult([] {
    LookupResult found;
    if (const ProductKey key = lookUpProductKey()) {
      found.store = &key.store();
      found.path = key.path();
    }
    return found;
  }());
  return result;
}

const SoftwareType* findSoftwareType(int type) {
  for (const SoftwareType& row : kSoftwareTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// RegOpenKeyExW: 0 when the key exists, else the error code.
uint32_t openKey(const std::wstring& path, ProductKey* out) {
  platform::RegistryStore& store = productRegistry();
  errno = 0;
  if (!store.keyExists(path, ProductKey::view())) return errno != 0 ? errno : ENOENT;
  *out = ProductKey(store, path);
  return 0;
}

// A path as its elements; "\" and "/" both separate, and a leading
// separator is an element of its own so that "/a" and "a" differ.
std::vector<std::wstring> pathElements(const std::wstring& path) {
  std::vector<std::wstring> elements;
  if (!path.empty() && (path[0] == L'/' || path[0] == L'\\')) elements.emplace_back(L"/");
  std::wstring current;
  for (wchar_t c : path) {
    if (c == L'/' || c == L'\\') {
      if (!current.empty()) elements.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) elements.push_back(std::move(current));
  return elements;
}

std::vector<std::wstring> parentElements(const std::wstring& path) {
  std::vector<std::wstring> elements = pathElements(path);
  if (!elements.empty() && !(elements.size() == 1 && elements[0] == L"/")) elements.pop_back();
  return elements;
}

// The text of the value's data read into a zero-filled buffer of 260 wide
// characters, up to its first NUL. The type is not looked at.
std::wstring bufferText(const std::vector<uint8_t>& data) {
  std::string bytes(data.begin(), data.end());
  bytes.resize(kInstallPathBytes, '\0');
  std::wstring text = platform::utf16BytesToWide(bytes);
  const size_t nul = text.find(L'\0');
  if (nul != std::wstring::npos) text.resize(nul);
  return text;
}

// installPathOf as a value. A product that is not installed is the normal
// case of the detection, which tries both: finding that out must not cost a
// thrown exception on every start of a program.
struct PathLookup {
  enum Failure { kNone, kUnsupported, kKey, kSubKey, kValue };
  Failure failure = kNone;
  uint32_t status = 0;
  const SoftwareType* row = nullptr;
  std::wstring folder;
};

PathLookup lookUpInstallPath(int type, ProductKey* keyOut) {
  PathLookup found;
  found.row = findSoftwareType(type);
  if (found.row == nullptr) {
    found.failure = PathLookup::kUnsupported;
    return found;
  }
  ProductKey key;
  const std::wstring keyPath = kProductKeyPrefix + std::wstring(found.row->keyName);
  if ((found.status = openKey(keyPath, &key)) != 0) {
    found.failure = PathLookup::kKey;
    return found;
  }
  ProductKey subKey;
  if (found.row->subKey != nullptr && openKey(keyPath + L"\\" + found.row->subKey, &subKey) != 0) {
    found.failure = PathLookup::kSubKey;
    return found;
  }
  platform::RegValue value;
  found.status = (subKey ? subKey : key).query(found.row->valueName, &value);
  if (found.status == 0 && value.data.size() > kInstallPathBytes) found.status = EOVERFLOW;
  if (found.status != 0) {
    found.failure = PathLookup::kValue;
    return found;
  }
  if (keyOut != nullptr) *keyOut = std::move(key);
  found.folder = bufferText(value.data);
  return found;
}

// Throws what installPathOf throws for the failed lookup.
[[noreturn]] void throwLookupFailure(const PathLookup& failed) {
  const std::string keyName =
      failed.row != nullptr ? toNarrowString(std::wstring(failed.row->keyName)) : std::string();
  switch (failed.failure) {
    case PathLookup::kKey:
      throw winapi_error_exception(failed.status, "Get \"" + keyName + "\" key failed");
    case PathLookup::kSubKey:
      throw std::runtime_error("Open registry key failed");
    case PathLookup::kValue:
      throwIfFailed(platform::hresultFromWin32(failed.status),
                    "Query \"" + keyName + "\" install path registry key value");
      break;
    case PathLookup::kUnsupported:
    case PathLookup::kNone:
      break;
  }
  throw std::runtime_error("unsupported software type");
}

// Fills the record's key and install folder unless it has them already;
// false when its product is not installed or cannot be read.
bool lookUpRecord(InstalledSoftware& record) {
  if (record.key) return true;
  PathLookup found = lookUpInstallPath(record.type, &record.key);
  if (found.failure != PathLookup::kNone) return false;
  record.installFolder = std::move(found.folder);
  return true;
}

}  // namespace

ProductKey::ProductKey(platform::RegistryStore& store, std::wstring path)
    : store_(&store), path_(std::move(path)) {}

ProductKey::ProductKey(ProductKey&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), path_(std::move(other.path_)) {
  other.path_.clear();
}

ProductKey& ProductKey::operator=(ProductKey&& other) noexcept {
  if (this != &other) {
    store_ = std::exchange(other.store_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void ProductKey::close() {
  store_ = nullptr;
  path_.clear();
}

uint32_t ProductKey::query(const std::wstring& name, platform::RegValue* value) const {
  if (store_ == nullptr) return EBADF;
  errno = 0;
  std::optional<platform::RegValue> found = store_->get(path_, name, view());
  if (!found) return errno != 0 ? errno : ENOENT;
  *value = std::move(*found);
  return 0;
}

uint32_t ProductKey::queryAll(platform::RegValueList* values) const {
  if (store_ == nullptr) return EBADF;
  errno = 0;
  std::optional<platform::RegValueList> found = store_->values(path_, view());
  if (!found) return errno != 0 ? errno : ENOENT;
  *values = std::move(*found);
  return 0;
}

platform::RegistryStore& productRegistry() {
  return g_testRegistry != nullptr ? *g_testRegistry : platform::RegistryStore::instance();
}

void setProductRegistryForTesting(platform::RegistryStore* store) { g_testRegistry = store; }

const SoftwareType* softwareTypes() { return kSoftwareTypes; }

ProductKey openProductKey() {
  if (!g_lookUpOnce) return lookUpProductKey();
  const LookupResult& found = onceLookup();
  return found.store != nullptr ? ProductKey(*found.store, found.path) : ProductKey();
}

void lookUpProductOncePerProcess() { g_lookUpOnce = true; }

std::wstring productInstallPath(ProductKey* keyOut) {
  std::vector<InstalledSoftware> records;
  if (std::optional<InstalledSoftware> found = detectSoftwareType(records)) {
    if (keyOut != nullptr) *keyOut = std::move(found->key);
    return found->installFolder;
  }
  // The full product first: its key and folder as the detection found
  // them, when it read them, rather than read again.
  if (records[0].key) {
    if (keyOut != nullptr) *keyOut = std::move(records[0].key);
    return records[0].installFolder;
  }
  PathLookup first = lookUpInstallPath(0, keyOut);
  if (first.failure == PathLookup::kNone) return std::move(first.folder);
  return installPathOf(1, keyOut);
}

std::optional<InstalledSoftware> detectSoftwareType() {
  std::vector<InstalledSoftware> records;
  return detectSoftwareType(records);
}

std::optional<InstalledSoftware> detectSoftwareType(std::vector<InstalledSoftware>& records) {
  records.clear();
  records.resize(kSoftwareTypeCount);
  for (int i = 0; i < kSoftwareTypeCount; ++i) records[i].type = kSoftwareTypes[i].type;

  const std::wstring imagePath = processImagePath(platform::currentProcessId());
  if (!platform::imageHasTypeLibrary(imagePath)) {
    std::wstring parentImagePath;
    for (InstalledSoftware& record : records) {
      // This product is not installed or cannot be read: no match.
      if (!lookUpRecord(record)) continue;
      try {
        if (matchesInstallFolder(imagePath, record, parentImagePath)) return std::move(record);
      } catch (const std::exception&) {
        // The parent process cannot be inspected: no match.
      }
    }
  }

  const std::optional<int> running = runningSoftwareType();
  if (!running) return std::nullopt;
  for (InstalledSoftware& record : records) {
    if (record.type != *running) continue;
    if (!lookUpRecord(record)) return std::nullopt;
    return std::move(record);
  }
  return std::nullopt;
}

bool matchesInstallFolder(const std::wstring& imagePath, const InstalledSoftware& entry,
                          std::wstring& parentImagePath) {
  if (isInstallFolder(entry, imagePath)) return true;
  if (parentImagePath.empty()) {
    const uint32_t parent = parentProcessId(platform::currentProcessId());
    if (parent != 0) parentImagePath = processImagePathById(parent);
  }
  return isInstallFolder(entry, parentImagePath);
}

bool isInstallFolder(const InstalledSoftware& entry, const std::wstring& imagePath) {
  if (imagePath.empty()) return false;
  // pathElements drops a trailing separator, and with it the one the
  // install folder may carry.
  std::vector<std::wstring> folder = pathElements(entry.installFolder);
  const std::vector<std::wstring> parent = parentElements(imagePath);
  if (parent == folder) return true;
  if (entry.type != 0) return false;
  folder.emplace_back(L"VideoComponent");
  return parent == folder;
}

std::wstring installPathOf(int type, ProductKey* keyOut) {
  PathLookup found = lookUpInstallPath(type, keyOut);
  if (found.failure != PathLookup::kNone) throwLookupFailure(found);
  return std::move(found.folder);
}

std::optional<int> runningSoftwareType() {
  for (const SoftwareType& row : kSoftwareTypes) {
    if (platform::productLockHeld(row.mutexName)) return row.type;
  }
  return std::nullopt;
}

std::wstring processImagePath(uint32_t processId) { return platform::processImagePath(processId); }

std::wstring processImagePathById(uint32_t processId) {
  if (const uint32_t error = platform::openProcessError(processId)) {
    throw winapi_error_exception(error, "OpenProcess failed");
  }
  return platform::processImagePath(processId);
}

uint32_t parentProcessId(uint32_t processId) { return platform::parentProcessId(processId); }

}  // namespace vr_util
