#include "gstreamerrtspserver/plugins_common/archive_cache.h"

#include <gst/gst.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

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

void load_description(zelk_single_archive_entry_info& info, std::string& text) {
  if (text.empty()) return;
  if (text.front() == '{' && text.back() == '}' && parse_json(info, text)) return;
  std::ifstream file(text, std::ios::binary);
  if (!file) return;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  parse_json(info, text);
}

bool parse_json(zelk_single_archive_entry_info& info, const std::string& text) {
  try {
    cache_get_or_parse(info, text, get_archive_cache());
    return true;
  } catch (const std::exception& e) {
    GST_ERROR("parse_json: %s", e.what());
    return false;
  }
}
