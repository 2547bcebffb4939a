#include "platform/process_lookup.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "platform/process_info.h"

namespace platform {
namespace {

std::wstring withoutExe(const std::wstring& name) {
  static const std::wstring kExe = L".exe";
  if (name.size() > kExe.size() && name.compare(name.size() - kExe.size(), kExe.size(), kExe) == 0) {
    return name.substr(0, name.size() - kExe.size());
  }
  return name;
}

std::vector<uint32_t> runningProcessIds() {
  std::vector<uint32_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const char* text = entry->d_name;
    if (*text < '1' || *text > '9') continue;
    uint64_t id = 0;
    for (; *text >= '0' && *text <= '9' && id <= UINT32_MAX; ++text) id = id * 10 + (*text - '0');
    if (*text == '\0' && id <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(id));
  }
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::wstring processModuleName(uint32_t pid) {
  const std::wstring path = processImagePath(pid);
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

uint32_t processIdByModuleName(const std::wstring& name) {
  const std::wstring wanted = withoutExe(name);
  if (wanted.empty()) return 0;
  for (uint32_t pid : runningProcessIds()) {
    const std::wstring module = processModuleName(pid);
    if (!module.empty() && withoutExe(module) == wanted) return pid;
  }
  return 0;
}

}  // namespace platform
