#include "platform/registry_key_path.h"

#include <cerrno>
#include <string_view>

#include "platform/registry_names.h"

namespace platform::registry_detail {
namespace {

constexpr char kHiveFolder[] = "hklm";
// Windows limits key names to 255 characters.
constexpr size_t kMaxKeyNameLength = 255;

bool validKeyName(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." && name.size() <= kMaxKeyNameLength &&
         name.find(L'\0') == std::wstring_view::npos;
}

}  // namespace

std::optional<KeyPath> resolveKey(const std::string& root, const std::wstring& key,
                                  RegView view) {
  // The names as views into the key path; copied once they are known valid.
  std::vector<std::wstring_view> parts;
  const std::wstring_view text(key);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(L'\\', start);
    parts.push_back(text.substr(start, end == std::wstring_view::npos ? end : end - start));
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  // "HKLM\SOFTWARE\" names the same key as "HKLM\SOFTWARE".
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();

  if (!sameName(parts[0], L"HKLM") && !sameName(parts[0], L"HKEY_LOCAL_MACHINE")) {
    errno = EINVAL;
    return std::nullopt;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!validKeyName(parts[i])) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  KeyPath path;
  path.names.assign(parts.begin() + 1, parts.end());
  // On 64-bit Windows a 32-bit program's HKLM\SOFTWARE is redirected.
  if (view == RegView::k32 && !path.names.empty() && sameName(path.names[0], L"SOFTWARE") &&
      (path.names.size() == 1 || !sameName(path.names[1], L"WOW6432Node"))) {
    path.names.insert(path.names.begin() + 1, L"WOW6432Node");
  }
  path.hiveFolder = root;
  path.hiveFolder += '/';
  path.hiveFolder += kHiveFolder;
  path.folders.reserve(path.names.size());
  std::string folder = path.hiveFolder;
  for (const std::wstring& name : path.names) {
    folder += '/';
    folder += folderName(name);
    path.folders.push_back(folder);
  }
  return path;
}

}  // namespace platform::registry_detail
