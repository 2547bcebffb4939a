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
  static producer::ArchiveProducer* producer = new producer::ArchiveProducer();
  static std::string text;
  text.assign(reinterpret_cast<const char*>(data), size);
  producer->zelk_set_json_provider([](int64_t, int64_t) { return text; });
  try {
    bool truncated = false;
    const producer::timeline_range range{0, 3600 * producer::kTicksPerSecond};
    producer->query_records(range, truncated);
  } catch (const std::exception&) {
    // The time line's query gives up on this description.
  }
  zelk_single_archive_entry_info info;
  parse_json(info, text);
  return 0;
}
