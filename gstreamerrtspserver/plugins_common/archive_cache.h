// The plug-ins' use of the producer library's archive cache: each archive
// description is parsed once per process, kept under its text, and dropped
// once nobody has used it for a while, or, when the cache would hold more
// than kArchiveCacheBytes, once it is the one used longest ago. A
// description larger than that alone is parsed for each element that uses
// it and never kept. The map's lock and each entry's spin flag are
// described in producer_api.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "export_server/archive_record/archive_record.h"
#include "playback/producer/producer_api.h"

// The description text into info, through the process-wide cache; false
// (logged, and given in *reason when asked) for a text that is not a JSON
// object with readable records.
bool parse_json(zelk_single_archive_entry_info& info, const std::string& text,
                std::string* reason = nullptr);
// `text` is the description itself (a JSON object) or the path of a file
// holding it; a path is replaced by the file's content, read only from a
// regular file and without blocking. False, with the reason, for a file
// that cannot be read or a text that is not a description; info then stays
// as it was.
bool load_description(zelk_single_archive_entry_info& info, std::string& text, std::string* reason);
// Drops the entries unused for `ms` milliseconds.
void cache_purge_idle(archive_cache* cache, int64_t ms);

// The most the cache keeps, counted by cache_entry_bytes.
constexpr size_t kArchiveCacheBytes = size_t{16} << 20;
// What an entry costs as the bound counts it: its text, its parsed records
// and the entry itself.
size_t cache_entry_bytes(const std::string& text, const zelk_single_archive_entry_info& info);
