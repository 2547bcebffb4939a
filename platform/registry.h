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
// The on-disk layout is described in docs/registry_store.md; value data and
// the values file in registry_values.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_values.h"

namespace platform {

class RegistryStore {
 public:
  // REQUIRES: root is a folder path (created on first write).
  explicit RegistryStore(std::string root);
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The process's store: VELMO_REGISTRY_ROOT, else kDefaultRoot. Never
  // destroyed, so any thread may use it until the process ends.
  static RegistryStore& instance();
  static constexpr const char* kDefaultRoot = "/var/lib/velmo/registry";

  const std::string& root() const { return root_; }

  bool keyExists(const std::wstring& key, RegView view = RegView::k64) const;
  // Creates the key and its parents; true when it exists afterwards.
  bool createKey(const std::wstring& key, RegView view = RegView::k64);
  // nullopt when the key or the value is missing.
  std::optional<RegValue> get(const std::wstring& key, const std::wstring& name,
                              RegView view = RegView::k64) const;
  // Every value of the key, read at once (one reading of its values file):
  // nullopt when the key is missing or its values cannot be read.
  std::optional<RegValueList> values(const std::wstring& key, RegView view = RegView::k64) const;
  // Creates the key when needed. The empty name is the key's default value.
  bool set(const std::wstring& key, const std::wstring& name, const RegValue& value,
           RegView view = RegView::k64);
  // Sets each of `values` and removes each value named in `removed` (one
  // that is not there is no failure), in one rewrite of the key's values.
  bool setValues(const std::wstring& key, const RegValueList& values,
                 const std::vector<std::wstring>& removed = {}, RegView view = RegView::k64);
  // true when the value existed and is gone.
  bool removeValue(const std::wstring& key, const std::wstring& name,
                   RegView view = RegView::k64);
  // Removes the key with its sub-keys; true when it existed.
  bool removeKey(const std::wstring& key, RegView view = RegView::k64);
  std::vector<std::wstring> valueNames(const std::wstring& key, RegView view = RegView::k64) const;
  std::vector<std::wstring> subKeys(const std::wstring& key, RegView view = RegView::k64) const;

  // The values file of the key, open (read-only) for a change of its access
  // (fchmod, fchown), made empty with the key when missing; -1 with errno
  // set. Root in another user's store opens it as every write there does
  // (docs/registry_store.md): never through a link, only a plain file with
  // one name (else EACCES), and one it makes is the owner's.
  int openValuesFile(const std::wstring& key, RegView view = RegView::k64);

  // The file that holds the values of the key (whether or not it exists).
  // Used by the QSettings format and by the change watch.
  std::string valuesFile(const std::wstring& key, RegView view = RegView::k64) const;

 private:
  std::string root_;
};

// The value of that name in a key's values (names match whatever their
// case, as the store matches them); null when there is none.
const RegValue* findRegValue(const RegValueList& values, std::wstring_view name);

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
