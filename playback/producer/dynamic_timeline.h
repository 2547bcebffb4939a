// dynamic_timeline: the player's model of its archive span, an ordered list
// of items that covers the whole span without gaps or overlaps: recorded
// file ranges (state 2), stretches without records (1), stretches not asked
// for yet (0) and records that failed to play (3).
//
// Records come from the query-ranges callback, lazily: the first query
// covers the whole span; a stretch left not loaded (the answer was cut by a
// records limit) is asked for only when playback or a seek reaches it, and
// then only for a 24-hour window around the point of interest. A callback
// that has not got the records at hand yet answers nothing: the time line
// stays as it was, with the cursor on the window asked for, and the same
// move made again (ensure_current_loaded, or the seek) asks for it again.
//
// Several readers may walk one time line, each with its own cursor: the
// operations below move the cursor chosen with use_cursor. A load that
// replaces an item moves every cursor that stood on it to what replaced it;
// a window cut out of a not-loaded item moves them to the piece that begins
// where the item began.
//
// Instants are 100-ns ticks of local time. No lock, no thread: the owner
// serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <boost/any.hpp>

namespace producer {

struct timeline_range {
  int64_t begin = 0;
  int64_t end = 0;
  bool empty() const { return begin == end; }
  bool holds(int64_t t) const { return begin <= t && t < end; }
  int64_t length() const { return end - begin; }
  bool operator==(const timeline_range& o) const { return begin == o.begin && end == o.end; }
};

// {later begin, earlier end} when the ranges meet, else {0, 0}.
timeline_range intersect(const timeline_range& a, const timeline_range& b);
// "[2021-03-04T10:00:00, 2021-03-04T11:00:00]"
std::string to_string(const timeline_range& range);

enum timeline_state : int { not_loaded = 0, no_records = 1, record = 2, failed_record = 3 };

struct timeline_item {
  timeline_range range;
  int state = not_loaded;
  boost::any payload;
};

using timeline_items = std::list<timeline_item>;
// Answers the records in or across the asked range as state-2 items in time
// order; sets truncated when a records limit cut the answer. No answer
// (nullopt): the records are not at hand yet.
using query_ranges_callback =
    std::function<std::optional<timeline_items>(const timeline_range&, bool&)>;

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTwelveHours = 432000000000;

class dynamic_timeline {
 public:
  // `cursors` readers, each at the first item after init.
  dynamic_timeline(int64_t begin, int64_t end, size_t cursors = 1);

  // The cursor the following calls move (0 .. cursors - 1).
  void use_cursor(size_t which) { active_ = which; }

  void set_query_ranges_callback(query_ranges_callback callback);
  // Rebuilds the list from one query over the span, puts every cursor on the
  // first item and loads it; false when the query answers nothing (no
  // callback).
  bool init();
  void rewind();
  timeline_item* current_range();
  timeline_item* move_to_next_range();
  timeline_item* move_to_prev_range();
  bool seek_range_by_offset(int64_t offset);
  // Cursor to the item that holds t, loading as needed. False at or past the
  // span's end (cursor at the end) or when no item holds t.
  bool seek(int64_t t);
  // Loads the cursor's item when it is not loaded, as a move onto it does.
  void ensure_current_loaded();
  int64_t time_to_offset(int64_t t) const;
  int64_t offset_to_time(int64_t offset) const;

  const timeline_range& span() const { return span_; }
  timeline_items& items() { return items_; }
  const timeline_items& items() const { return items_; }

 private:
  using iterator = timeline_items::iterator;

  // Empty: no callback, or the records are not at hand.
  timeline_items query_ranges(const timeline_range& asked);
  // -1 nothing to load or no answer, 0 the answer changed nothing, 1 loaded
  // (the first new item through `first`).
  int load_ranges(iterator item, iterator* first);
  iterator prepare_small_range(iterator item, int64_t point);
  void move_cursors(iterator from, iterator to);
  void set_cursor(iterator item);
  iterator& cursor() { return cursors_[active_]; }

  timeline_range span_;
  timeline_items items_;
  std::vector<iterator> cursors_;
  size_t active_ = 0;
  query_ranges_callback callback_;
};

}  // namespace producer
