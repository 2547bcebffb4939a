// Registry store: the stand-in for the Windows registry (HKEY_LOCAL_MACHINE).
//
// A file-backed store under one root folder (VELMO_REGISTRY_ROOT, else
// /var/lib/velmo/registry). Key paths are written as on Windows, for example
// L"HKLM\\SOFTWARE\\VELMO\\KMTR" or L"HKEY_LOCAL_MACHINE\\SOFTWARE\\...".
// Key and value names are case-insensitive; the case given first is kept for
// display. The 32-bit view of HKLM\SOFTWARE\X is HKLM\SOFTWARE\WOW6432Node\X
// of the 64-bit view. Values keep the registry's types and data bytes:
// strings are stored as UTF-16LE with their terminating NUL, so sizes are the
// ones the registry reports.
//
// Thread-safety: all operations may be called from any thread and process;
// writes are atomic (a reader never sees half a key) and read-modify-write
// sequences are locked, also against QSettings writers of the same key.
// On failure the calls leave errno set: EINVAL for a key path that is not
// valid (another hive, "." or "..", empty names), ENOENT for a missing key
// or value, EBADMSG for a values file that cannot be read, else the file
// system's error.
// The on-disk layout is described in docs/registry_store.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Windows REG_* type numbers.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum class RegView { k64, k32 };

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;  // as the registry stores it
};

// Builders and readers of value data.
RegValue regString(const std::wstring& text, uint32_t type = kRegSz);
RegValue regMultiString(const std::vector<std::wstring>& items);
RegValue regDword(uint32_t value);
RegValue regQword(uint64_t value);
RegValue regBinary(std::vector<uint8_t> bytes);
// The text of a REG_SZ/REG_EXPAND_SZ value up to its first NUL; empty for
// other types.
std::wstring regValueText(const RegValue& value);
// The strings of a REG_MULTI_SZ value; empty for other types.
std::vector<std::wstring> regValueItems(const RegValue& value);
// A REG_DWORD of 4 bytes or a REG_QWORD of 8 bytes; nullopt otherwise.
std::optional<uint64_t> regValueNumber(const RegValue& value);

// The values of one key in the order they were first set; names keep the
// case they were first given. The empty name is the default value.
using RegValueList = std::vector<std::pair<std::wstring, RegValue>>;

// The text of a key's values file and back; used by the store and by the
// QSettings format, which reads and writes that file itself.
// parseRegValues: nullopt when the text is not a values file.
std::optional<RegValueList> parseRegValues(const std::string& text);
std::string formatRegValues(const RegValueList& values);

// Gives the open file `fd`, about to replace `replaced`, a modification time
// at least a millisecond later than that of `replaced`, so that readers that
// tell a change by size and time (QSettings does) see every replacement.
void stampNewerThan(int fd, const std::string& replaced);

class RegistryStore {
 public:
  // REQUIRES: root is a folder path (created on first write).
  explicit RegistryStore(std::string root);
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The process's store: VELMO_REGISTRY_ROOT, else kDefaultRoot.
  static RegistryStore& instance();
  static constexpr const char* kDefaultRoot = "/var/lib/velmo/registry";

  const std::string& root() const { return root_; }

  bool keyExists(const std::wstring& key, RegView view = RegView::k64) const;
  // Creates the key and its parents; true when it exists afterwards.
  bool createKey(const std::wstring& key, RegView view = RegView::k64);
  // nullopt when the key or the value is missing.
  std::optional<RegValue> get(const std::wstring& key, const std::wstring& name,
                              RegView view = RegView::k64) const;
  // Creates the key when needed. The empty name is the key's default value.
  bool set(const std::wstring& key, const std::wstring& name, const RegValue& value,
           RegView view = RegView::k64);
  // true when the value existed and is gone.
  bool removeValue(const std::wstring& key, const std::wstring& name,
                   RegView view = RegView::k64);
  // Removes the key with its sub-keys; true when it existed.
  bool removeKey(const std::wstring& key, RegView view = RegView::k64);
  std::vector<std::wstring> valueNames(const std::wstring& key, RegView view = RegView::k64) const;
  std::vector<std::wstring> subKeys(const std::wstring& key, RegView view = RegView::k64) const;

  // The file that holds the values of the key (whether or not it exists).
  // Used by the QSettings format and by the change watch.
  std::string valuesFile(const std::wstring& key, RegView view = RegView::k64) const;

 private:
  std::string root_;
};

// Waits for changes of one key's values (added, changed or deleted), as
// RegNotifyChangeKeyValue with REG_NOTIFY_CHANGE_LAST_SET on the whole key.
// One write gives one notification; changes of sub-keys give none. On a key
// that is missing, or once the key is removed, wait() returns kError.
class RegistryWatch {
 public:
  enum class Result { kChanged, kCancelled, kTimedOut, kError };

  RegistryWatch(RegistryStore& store, const std::wstring& key, RegView view = RegView::k64);
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

  // Blocks until the key changes, cancel() is called, or timeoutMs passes
  // (negative: no time-out). Changes made between two waits are not lost.
  Result wait(int timeoutMs = -1);
  // Wakes a waiting thread at once; every later wait returns kCancelled.
  // Safe from any thread.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
