/*
 * Parses archive descriptions with nlohmann::json and keeps the records in a process-wide map
 * keyed by the description's text. Lookups hold the map's lock shared and stamp the entry's last
 * use under its spin flag. Inserts take the lock exclusively and then evict by age down to
 * kArchiveCacheBytes. cache_purge_idle drops entries by idle time. load_description accepts either
 * the JSON itself or the path of a regular file holding it.
 */
#include "gstreamerrtspserver/plugins_common/archive_cache.h"

#include <gst/gst.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The entry's spin flag: set by exchange, yielding while it was set.
struct EntryLock {
  // The map's lock is held only shared during lookups, so several threads may write the same
  // entry's last_used at once; this flag serialises them.
  explicit EntryLock(archive_cache_entry& entry) : entry_(entry) {
    while (entry_.busy.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  ~EntryLock() { entry_.busy.store(0, std::memory_order_release); }
  archive_cache_entry& entry_;
};

bool cache_lookup(zelk_single_archive_entry_info& info, const std::string& text,
                  archive_cache* cache) {
  std::shared_lock<std::shared_mutex> hold(cache->lock);
  auto found = cache->entries.find(text);
  if (found == cache->entries.end()) return false;
  {
    EntryLock busy(found->second);
    found->second.last_used = steadyNow();
  }
  // Still under the shared lock, so no insert or purge can erase the entry while its records are
  // copied.
  info = found->second.info;
  return true;
}

int64_t last_use(archive_cache_entry& entry) {
  EntryLock busy(entry);
  return entry.last_used;
}

// Under the cache's lock held exclusive: drops the entries used longest ago,
// `kept` aside, until the cache holds at most kArchiveCacheBytes.
void make_room(archive_cache* cache, const std::string& kept) {
  size_t total = 0;
  std::vector<std::pair<int64_t, std::map<std::string, archive_cache_entry>::iterator>> byAge;
  for (auto it = cache->entries.begin(); it != cache->entries.end(); ++it) {
    total += cache_entry_bytes(it->first, it->second.info);
    // The entry just inserted counts toward the total but is never evicted itself.
    if (it->first != kept) byAge.emplace_back(last_use(it->second), it);
  }
  std::sort(byAge.begin(), byAge.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Oldest first: each erase subtracts that entry's cost until the total fits.
  for (auto& [used, it] : byAge) {
    if (total <= kArchiveCacheBytes) break;
    total -= cache_entry_bytes(it->first, it->second.info);
    cache->entries.erase(it);
  }
}

void cache_get_or_parse(zelk_single_archive_entry_info& info, const std::string& text,
                        archive_cache* cache) {
  if (cache_lookup(info, text, cache)) return;
  // A malformed text throws here, and parse_json catches it. An object without "Records" yields
  // default-constructed records.
  const nlohmann::json json = nlohmann::json::parse(text);
  info = json.value("Records", zelk_single_archive_entry_info());
  // Storing it would evict everything else and still exceed the bound, so it is returned unstored.
  if (cache_entry_bytes(text, info) > kArchiveCacheBytes) {
    GST_INFO("A description of %zu bytes is more than the cache keeps: not kept", text.size());
    return;
  }
  // Another thread may have inserted the same text since the lookup; operator[] then reuses that
  // key, so no duplicate arises.
  std::unique_lock<std::shared_mutex> hold(cache->lock);
  archive_cache_entry& entry = cache->entries[text];
  entry.info = info;
  entry.last_used = steadyNow();
  make_room(cache, text);
}

}  // namespace

size_t cache_entry_bytes(const std::string& text, const zelk_single_archive_entry_info& info) {
  size_t bytes = sizeof(archive_cache_entry) + text.size() + info.ip.size();
  for (const api::v1::Range& range : info.ranges) bytes += sizeof range + range.file.size();
  return bytes;
}

void cache_purge_idle(archive_cache* cache, int64_t ms) {
  const int64_t now = steadyNow();
  std::unique_lock<std::shared_mutex> hold(cache->lock);
  for (auto it = cache->entries.begin(); it != cache->entries.end();) {
    int64_t last;
    {
      EntryLock busy(it->second);
      last = it->second.last_used;
    }
    // steadyNow is in nanoseconds, hence the scaling of ms by 1000000.
    it = now - last >= ms * 1000000 ? cache->entries.erase(it) : std::next(it);
  }
}

namespace {

// The content of a regular file, read without blocking; false with the
// reason otherwise.
bool read_regular_file(const std::string& path, std::string* content, std::string* reason) {
  // O_NONBLOCK keeps open from waiting on a FIFO; fstat then refuses anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *reason = "not a regular file";
  char block[65536];
  for (ssize_t n = 0; ok && (n = ::read(fd, block, sizeof block)) != 0;) {
    // A read of 0 is end of file; an interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      ok = false;
    } else {
      content->append(block, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool load_description(zelk_single_archive_entry_info& info, std::string& text,
                      std::string* reason) {
  if (text.empty()) {
    *reason = "empty";
    return false;
  }
  // Only a text whose first and last characters are braces counts as JSON: "{...}" followed by a
  // newline is taken as a path.
  if (text.front() == '{' && text.back() == '}') return parse_json(info, text, reason);
  std::string content;
  if (!read_regular_file(text, &content, reason)) return false;
  // The file's content becomes the cache key, so two paths to the same content share one entry.
  text = std::move(content);
  return parse_json(info, text, reason);
}

bool parse_json(zelk_single_archive_entry_info& info, const std::string& text,
                std::string* reason) {
  try {
    cache_get_or_parse(info, text, get_archive_cache());
    return true;
  } catch (const std::exception& e) {
    GST_ERROR("parse_json: %s", e.what());
    if (reason != nullptr) *reason = e.what();
    return false;
  }
}
