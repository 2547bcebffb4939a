#include "gstreamerrtspserver/plugins_common/archive_cache.h"

#include <gst/gst.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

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
  info = found->second.info;
  return true;
}

void cache_get_or_parse(zelk_single_archive_entry_info& info, const std::string& text,
                        archive_cache* cache) {
  if (cache_lookup(info, text, cache)) return;
  const nlohmann::json json = nlohmann::json::parse(text);
  info = json.value("Records", zelk_single_archive_entry_info());
  std::unique_lock<std::shared_mutex> hold(cache->lock);
  archive_cache_entry& entry = cache->entries[text];
  entry.info = info;
  entry.last_used = steadyNow();
}

}  // namespace

void cache_purge_idle(archive_cache* cache, int64_t ms) {
  const int64_t now = steadyNow();
  std::unique_lock<std::shared_mutex> hold(cache->lock);
  for (auto it = cache->entries.begin(); it != cache->entries.end();) {
    int64_t last;
    {
      EntryLock busy(it->second);
      last = it->second.last_used;
    }
    it = now - last >= ms * 1000000 ? cache->entries.erase(it) : std::next(it);
  }
}

namespace {

// The content of a regular file, read without blocking; false with the
// reason otherwise.
bool read_regular_file(const std::string& path, std::string* content, std::string* reason) {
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
  if (text.front() == '{' && text.back() == '}') return parse_json(info, text, reason);
  std::string content;
  if (!read_regular_file(text, &content, reason)) return false;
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
