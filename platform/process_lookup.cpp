/*
 * Finds a running process by the base name of its executable. It walks the numeric entries of
 * /proc in ascending order and reads each one's exe link through processImagePath, so the first
 * match is the lowest id. Both the wanted name and each candidate lose a trailing ".exe" before
 * they are compared. The folder-and-user variant also compares the executable's folder with the
 * given one, symbolic links resolved, and checks the real user id read from /proc/<pid>/status.
 */
#include "platform/process_lookup.h"

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/process_info.h"
#include "platform/text.h"

namespace platform {
namespace {

// A name that is only ".exe" keeps the suffix, so it never becomes empty and is not rejected as an
// empty name.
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
    // Skips ".", ".." and other non-numeric entries. Requiring the first character to be '1' to
    // '9' also rules out "0" and zero-padded names.
    if (*text < '1' || *text > '9') continue;
    uint64_t id = 0;
    // The loop stops as soon as id passes UINT32_MAX, so a long run of digits cannot overflow
    // uint64_t. The check below then rejects that name, as it rejects names with trailing
    // non-digits.
    for (; *text >= '0' && *text <= '9' && id <= UINT32_MAX; ++text) id = id * 10 + (*text - '0');
    if (*text == '\0' && id <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(id));
  }
  ::closedir(proc);
  // readdir returns entries in no fixed order, and sorting is what makes each lookup return the
  // lowest matching id.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The "Uid:" line's first figure, the real user id.
std::optional<uint32_t> processUserId(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string field;
  while (status >> field) {
    uint32_t uid = 0;
    // Takes the first number after "Uid:". A missing file, a missing line or an unreadable number
    // gives nullopt.
    if (field == "Uid:") return status >> uid ? std::optional<uint32_t>(uid) : std::nullopt;
  }
  return std::nullopt;
}

// The folder as the kernel names a process's executable: without symbolic
// links (as given when it cannot be resolved).
std::wstring resolvedFolder(const std::wstring& folder) {
  char resolved[PATH_MAX];
  if (::realpath(wideToUtf8(folder).c_str(), resolved) != nullptr) return utf8ToWide(resolved);
  // realpath failed, so the folder is returned as given, minus trailing slashes (a lone "/"
  // stays). This matches the form of the folder part cut from an image path.
  std::wstring path = folder;
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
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

uint32_t processIdByModuleName(const std::wstring& name, const std::wstring& folder,
                               uint32_t userId) {
  const std::wstring wanted = withoutExe(name);
  if (wanted.empty()) return 0;
  const std::wstring place = resolvedFolder(folder);
  for (uint32_t pid : runningProcessIds()) {
    const std::wstring path = processImagePath(pid);
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos || withoutExe(path.substr(slash + 1)) != wanted) continue;
    // The folder part is everything before the last slash, kept as "/" for an executable at the
    // root. For example, /opt/app/srv gives /opt/app.
    if (path.substr(0, std::max<size_t>(slash, 1)) != place) continue;
    const std::optional<uint32_t> user = processUserId(pid);
    // A process whose user id cannot be read still matches.
    if (!user || *user == userId) return pid;
  }
  return 0;
}

}  // namespace platform
