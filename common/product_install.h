// Which installed product this program belongs to, its install folder and
// its product key (HKLM\SOFTWARE\VELMO\VIREO_PRO or ...\VireoVideoLite, in
// the 64-bit view), which also holds the log values.
//
// The product is decided by the folder of this program's executable, else of
// its parent's, else by which product is running (its lock file, see
// platform/product_lock.h); when nothing decides, the full product's key is
// tried first and the light product's second.
//
// Thread-safety: any thread may call anything. Nothing is cached unless the
// program asks for one lookup per process (lookUpProductOncePerProcess).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace vr_util {

// An open product key: where it was found. Empty when no key is open.
// Move-only, like the handle it stands for.
class ProductKey {
 public:
  ProductKey() = default;
  ProductKey(platform::RegistryStore& store, std::wstring path);
  ProductKey(ProductKey&& other) noexcept;
  ProductKey& operator=(ProductKey&& other) noexcept;
  ProductKey(const ProductKey&) = delete;
  ProductKey& operator=(const ProductKey&) = delete;

  explicit operator bool() const { return store_ != nullptr; }
  void close();

  // REQUIRES: the key is open.
  platform::RegistryStore& store() const { return *store_; }
  const std::wstring& path() const { return path_; }
  static constexpr platform::RegView view() { return platform::RegView::k64; }

  // RegQueryValueExW: 0 with the value, else the error code (ENOENT for a
  // missing value or key).
  uint32_t query(const std::wstring& name, platform::RegValue* value) const;
  // Every value of the key in one reading: 0 with the values, else the
  // error code (ENOENT for a missing key).
  uint32_t queryAll(platform::RegValueList* values) const;

 private:
  platform::RegistryStore* store_ = nullptr;
  std::wstring path_;
};

// The store the library reads the product key from: the process's store
// unless a test installed another (null restores it). Install before other
// threads read; the store must outlive every key opened from it.
platform::RegistryStore& productRegistry();
void setProductRegistryForTesting(platform::RegistryStore* store);

// One row of the product table.
struct SoftwareType {
  int type;
  const wchar_t* keyName;    // under SOFTWARE\VELMO\ .
  const wchar_t* subKey;     // holding the install folder value; null for none
  const wchar_t* valueName;  // the install folder
  const wchar_t* mutexName;  // held while the product runs
};
// Type 0 (the full product) first, then type 1 (the light product).
const SoftwareType* softwareTypes();
constexpr int kSoftwareTypeCount = 2;

struct InstalledSoftware {
  int type = 0;
  ProductKey key;
  std::wstring installFolder;
};

// The product key of this program's product; empty when none can be found.
ProductKey openProductKey();
// For a program whose process serves one request and ends: from now on
// openProductKey decides the product once, at its next call, and hands
// every later caller the key that lookup found (or none). The values under
// the key are still read afresh by each query, so the log still follows
// them while the program runs. Cannot be undone.
void lookUpProductOncePerProcess();
// The install folder of this program's product; hands its key to *keyOut
// when given. Raises as installPathOf.
std::wstring productInstallPath(ProductKey* keyOut);
std::optional<InstalledSoftware> detectSoftwareType();
// The same, leaving in `records` (one per row of the product table, in its
// order) what the detection read of each product: the key and install
// folder of those it found installed, nothing of the others.
std::optional<InstalledSoftware> detectSoftwareType(std::vector<InstalledSoftware>& records);
// Raises std::runtime_error ("unsupported software type", "Open registry key
// failed"), winapi_error_exception (the product key cannot be opened) or
// com_exception (the value cannot be read).
std::wstring installPathOf(int type, ProductKey* keyOut);
std::optional<int> runningSoftwareType();
bool isInstallFolder(const InstalledSoftware& entry, const std::wstring& imagePath);
// parentImagePath is filled in when first needed; pass the same text for
// every entry of one detection.
bool matchesInstallFolder(const std::wstring& imagePath, const InstalledSoftware& entry,
                          std::wstring& parentImagePath);

// Empty when the path cannot be read.
std::wstring processImagePath(uint32_t processId);
// Raises winapi_error_exception "OpenProcess failed" when there is no such
// process.
std::wstring processImagePathById(uint32_t processId);
// 0 when not found.
uint32_t parentProcessId(uint32_t processId);

}  // namespace vr_util
