// The archive cache keeps at most kArchiveCacheBytes of descriptions,
// dropping the one used longest ago; a description larger than that alone
// is read but never kept.
#include "gstreamerrtspserver/plugins_common/archive_cache.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// A description of `records` recordings whose paths are `pathLength` long;
// `version` makes each text a different one.
std::string description(int version, int records, size_t pathLength) {
  const std::string folder = "/v" + std::to_string(version) + "/" + std::string(pathLength, 'x');
  std::string text = R"({"Records": {"ip": "127.0.0.1", "port": 1, "ranges": [)";
  for (int i = 0; i < records; ++i) {
    text += std::string(i ? ", " : "") +
            R"({"begin": "2021-03-04T10:00:00", "end": "2021-03-04T10:00:04", "file": ")" +
            folder + "/" + std::to_string(i) + R"(.avi"})";
  }
  return text + "]}}";
}

bool cached(archive_cache* cache, const std::string& text) {
  std::shared_lock<std::shared_mutex> hold(cache->lock);
  return cache->entries.count(text) == 1;
}

size_t cachedBytes(archive_cache* cache) {
  std::shared_lock<std::shared_mutex> hold(cache->lock);
  size_t total = 0;
  for (const auto& [text, entry] : cache->entries) total += cache_entry_bytes(text, entry.info);
  return total;
}

TEST(ArchiveCache, KeepsAtMostItsBytesDroppingTheOneUsedLongestAgo) {
  archive_cache* cache = get_archive_cache();
  // Twenty versions of a description of about 1 MB (2 MB with its records),
  // all of one size.
  std::vector<std::string> texts;
  size_t each = 0;
  for (int version = 10; version < 30; ++version) {
    texts.push_back(description(version, 4000, 200));
    zelk_single_archive_entry_info info;
    ASSERT_TRUE(parse_json(info, texts.back()));
    ASSERT_EQ(info.ranges.size(), 4000u);
    each = cache_entry_bytes(texts.back(), info);
  }
  // Exactly the newest that fit are kept.
  const size_t fit = kArchiveCacheBytes / each;
  ASSERT_GT(fit, 2u);
  ASSERT_LT(fit, texts.size());
  EXPECT_EQ(cachedBytes(cache), fit * each);
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cached(cache, texts[i]), i >= texts.size() - fit);
  }
  // The oldest kept is looked up: a new version drops the next oldest.
  zelk_single_archive_entry_info info;
  ASSERT_TRUE(parse_json(info, texts[texts.size() - fit]));
  ASSERT_TRUE(parse_json(info, description(30, 4000, 200)));
  EXPECT_TRUE(cached(cache, texts[texts.size() - fit]));
  EXPECT_FALSE(cached(cache, texts[texts.size() - fit + 1]));
  EXPECT_EQ(cachedBytes(cache), fit * each);

  // Larger than the bound alone: read, not kept, and nothing else goes.
  const std::string huge = description(99, 40000, 400);
  ASSERT_TRUE(parse_json(info, huge));
  EXPECT_EQ(info.ranges.size(), 40000u);
  EXPECT_FALSE(cached(cache, huge));
  EXPECT_EQ(cachedBytes(cache), fit * each);
}

}  // namespace
