// The archive description as the playback libraries read it: the records
// query of the producer (the provider's text, "Records" read into time-line
// items) and the plug-ins' reader of a description given as a property.
// A wrong shape is an exception or a false result (both callers log it and
// play nothing); anything else the fuzzer finds is a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "gstreamerrtspserver/plugins_common/archive_cache.h"
#include "playback/producer/archive_producer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    bool truncated = false;
    const producer::timeline_range range{0, 3600 * producer::kTicksPerSecond};
    producer::ArchiveProducer::query_records([&text](int64_t, int64_t) { return text; }, range,
                                             range.begin, truncated);
  } catch (const std::exception&) {
    // The time line's query gives up on this description.
  }
  zelk_single_archive_entry_info info;
  parse_json(info, text);
  return 0;
}
