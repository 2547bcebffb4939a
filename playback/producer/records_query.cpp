// ArchiveProducer: the time span and the records query that fills its time
// line from the records provider.
#include <iterator>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/scope_trace.h"
#include "playback/producer/archive_producer.h"
#include "playback/producer/producer_log.h"

namespace producer {

namespace {

// Local wall-clock time as ticks since 1970-01-01, without a zone shift.
int64_t ticksOf(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (time - epoch).total_microseconds() * 10;
}

}  // namespace

void ArchiveProducer::zelk_set_time_range(int64_t from_s, int64_t to_s) {
  const int64_t tz = timezone_offset();
  const timeline_range span{(from_s - tz) * kTicksPerSecond, (to_s - tz) * kTicksPerSecond};
  // The span's records are loaded while the old span still plays.
  std::optional<records_answer> whole = records_answer{span, {}, false};
  try {
    whole->items = query_records(zelk_get_json_provider(), span, span.begin, whole->truncated);
  } catch (const std::exception& e) {
    // A description that cannot be read: the span plays as having nothing.
    PLOG(1, "%s", e.what());
    whole.reset();
  }
  // The open files belong to the old span.
  kind_cursor::restart(cursors_[video_kind], cursors_[audio_kind], [&] {
    std::unique_lock<std::mutex> line(lineLock_);
    audioKnown_ = false;
    timeline_ = std::make_unique<dynamic_timeline>(span.begin, span.end, std::size(cursors_));
    if (!whole) return;
    timeline_->set_query_ranges_callback([this](const timeline_range& range, bool& truncated) {
      return records_at_hand(range, truncated);
    });
    offer_ = std::move(whole);
    try {
      if (!timeline_->init()) return;
      for (kind_cursor& c : cursors_) c.pass_empty_first_range(line);
    } catch (const std::exception& e) {
      // As above, for the records of the span's first stretch.
      PLOG(1, "%s", e.what());
      timeline_ = std::make_unique<dynamic_timeline>(span.begin, span.end, std::size(cursors_));
    }
  });
}

// Under lineLock_: the records loaded for exactly the asked range, else
// none, and the range is noted as wanted.
std::optional<timeline_items> ArchiveProducer::records_at_hand(const timeline_range& range,
                                                               bool& truncated) {
  std::optional<records_answer> offered = std::move(offer_);
  offer_.reset();
  if (!offered || !(offered->range == range)) {
    wanted_ = range;
    return std::nullopt;
  }
  truncated = offered->truncated;
  return std::move(offered->items);
}

bool ArchiveProducer::load_wanted(std::unique_lock<std::mutex>& line) {
  offer_.reset();  // the last move had its chance to take it
  if (!wanted_) return false;
  records_answer answer{*wanted_, {}, false};
  wanted_.reset();
  const json_provider_t provider = provider_;
  const int64_t lineBegin = timeline_->span().begin;
  line.unlock();
  try {
    answer.items = query_records(provider, answer.range, lineBegin, answer.truncated);
  } catch (...) {
    line.lock();
    throw;
  }
  line.lock();
  offer_ = std::move(answer);
  return true;
}

timeline_items ArchiveProducer::query_records(const json_provider_t& provider,
                                              const timeline_range& range, int64_t line_begin,
                                              bool& truncated) {
  if (!provider) return {};
  vr_util::ScopeTrace trace(3, currentThreadId(), " @ ", "ArchiveProducer::query_records", " @ ",
                            "Query new records: ", to_string(range));
  const int64_t tz = timezone_offset();
  const int64_t from = range.begin / kTicksPerSecond + tz;
  const int64_t to = range.end / kTicksPerSecond + tz;
  std::string text;
  try {
    text = provider(from, to);
  } catch (const std::exception& e) {
    PLOG(1, "Query records error: %s", e.what());
  }
  if (text.empty()) return {};
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, true, false);
  const zelk_single_archive_entry_info info =
      json.value("Records", zelk_single_archive_entry_info());
  std::string suffix;
  if (info.truncated) {
    suffix = " (not all records loaded due to limit " + std::to_string(info.limit) + ")";
  }
  PLOG(3, "Received records count: %zu%s", info.ranges.size(), suffix.c_str());
  truncated = info.truncated;
  timeline_items items;
  for (const api::v1::Range& r : info.ranges) {
    if (r.begin.is_special() || r.end.is_special()) {
      PLOG(2, "Record without begin or end skipped: %s", r.file.c_str());
      continue;
    }
    if (r.end < r.begin) {
      // In local wall-clock time a recording across the autumn clock change
      // can end before it begins: it has no place on the time line.
      PLOG(2, "Record ending before its begin skipped: %s", r.file.c_str());
      continue;
    }
    timeline_item item;
    item.range = {ticksOf(r.begin), ticksOf(r.end)};
    item.state = record;
    archive_entry_info entry;
    entry.file = r.file;
    entry.begin = item.range.begin / kTicksPerSecond;
    entry.end = item.range.end / kTicksPerSecond;
    entry.duration = (item.range.end - item.range.begin) / 10000;
    entry.offset = (item.range.begin - line_begin) / 10000;
    item.payload = entry;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace producer
