// Where a registry key lives in the store (internal to the store): its key
// path resolved to the folder chain below the store's root, with the
// 32-bit view's redirection of HKLM\SOFTWARE (docs/registry_store.md).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/registry_values.h"

namespace platform::registry_detail {

struct KeyPath {
  std::vector<std::wstring> names;   // below the hive, as given
  std::vector<std::string> folders;  // folders[i] holds the key names[0..i]
  std::string hiveFolder;

  bool isHive() const { return names.empty(); }
  const std::string& folder() const { return names.empty() ? hiveFolder : folders.back(); }
};

// The folders of `key` (HKLM\... or HKEY_LOCAL_MACHINE\..., a trailing
// backslash allowed) below `root`; nullopt with errno EINVAL for another
// hive or a name that is empty, "." or "..", longer than 255 characters or
// holds a NUL.
std::optional<KeyPath> resolveKey(const std::string& root, const std::wstring& key, RegView view);

}  // namespace platform::registry_detail
