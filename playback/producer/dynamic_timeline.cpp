/*
 * Keeps a timeline of ranges between a begin and an end tick and fills it lazily: items start as
 * not_loaded placeholders and are replaced by what the query callback reports once a cursor
 * reaches them. query_ranges clips and orders the callback's answer and fills holes with gap
 * items. load_ranges splices that answer in place of one not_loaded item and merges it with
 * neighbours that hold no data. prepare_small_range first cuts a large unloaded item down to a
 * window around a point, so each query stays small. init must run before navigation; seek and the
 * move methods then drive loading through the cursors, each an iterator into the item sequence.
 */
#include "playback/producer/dynamic_timeline.h"

#include <algorithm>
#include <ctime>

#include "common/scope_trace.h"
#include "playback/producer/producer_log.h"

namespace producer {

namespace {

// The integer division drops the part below one second, so the text shows whole seconds only.
std::string instantText(int64_t ticks) {
  const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond);
  struct tm parts {};
  gmtime_r(&seconds, &parts);  // ticks count local time already
  char text[40];
  std::strftime(text, sizeof text, "%FT%T", &parts);
  return text;
}

// Only not_loaded and no_records items can join a neighbour; any other state, such as
// failed_record, keeps its own item.
bool mergeable(const timeline_item& item) {
  return item.state == not_loaded || item.state == no_records;
}

// a takes in b: the union of the ranges, state 0 when either was not loaded.
void merge(timeline_item& a, const timeline_item& b) {
  a.range.begin = std::min(a.range.begin, b.range.begin);
  a.range.end = std::max(a.range.end, b.range.end);
  if (a.state == not_loaded || b.state == not_loaded) a.state = not_loaded;
}

timeline_item gap(int64_t begin, int64_t end, int state) {
  timeline_item item;
  item.range = {begin, end};
  item.state = state;
  return item;
}

}  // namespace

// Ranges that only touch still meet: [0,10] and [10,20] give the zero-length [10,10]. Ranges that
// lie apart give {0,0}.
timeline_range intersect(const timeline_range& a, const timeline_range& b) {
  if (a.end >= b.begin && b.end >= a.begin) {
    return {std::max(a.begin, b.begin), std::min(a.end, b.end)};
  }
  return {0, 0};
}

std::string to_string(const timeline_range& range) {
  return "[" + instantText(range.begin) + ", " + instantText(range.end) + "]";
}

// At least one cursor is kept even when zero are asked for, and every cursor starts at the end of
// the still empty item sequence.
dynamic_timeline::dynamic_timeline(int64_t begin, int64_t end, size_t cursors)
    : span_{begin, end}, cursors_(std::max<size_t>(cursors, 1), items_.end()) {}

void dynamic_timeline::set_query_ranges_callback(query_ranges_callback callback) {
  callback_ = std::move(callback);
}

void dynamic_timeline::set_cursor(iterator item) {
  cursor() = item;
  if (cursor() == items_.end()) {
    PLOG(4, "set current range: end");
  } else {
    PLOG(4, "set current range: %s", to_string(cursor()->range).c_str());
  }
}

// Returns items that cover asked from its begin to its end in order, with no holes and no
// overlaps; an empty result means there is no callback or the records are not ready yet.
timeline_items dynamic_timeline::query_ranges(const timeline_range& asked) {
  if (!callback_) {
    PLOG(1, "query ranges callback isn't assigned");
    return {};
  }
  PLOG(4, "query ranges callback: %s", to_string(asked).c_str());
  bool truncated = false;
  std::optional<timeline_items> found = callback_(asked, truncated);
  if (!found) {
    PLOG(4, "query ranges callback: records not at hand yet");
    return {};
  }
  PLOG(4, "query ranges callback done");
  timeline_items& answer = *found;
  // A truncated answer may have missed records in the holes, so those holes stay not_loaded to be
  // queried again; otherwise a hole is known to hold nothing.
  const int gapState = truncated ? not_loaded : no_records;

  timeline_items out;
  auto prev = out.end();  // the previous kept item
  for (timeline_item& item : answer) {
    const timeline_range clip = intersect(item.range, asked);
    // Until one item is kept, items that miss asked are dropped, and the first kept item gets a
    // gap before it if it starts after asked.begin.
    if (prev == out.end()) {
      if (clip.empty()) {
        PLOG(2, "invalid begin range: %s", to_string(clip).c_str());
        continue;
      }
      item.range = clip;
      if (clip.begin > asked.begin) out.push_back(gap(asked.begin, clip.begin, gapState));
      prev = out.insert(out.end(), std::move(item));
      continue;
    }
    if (clip.empty()) {
      PLOG(2, "invalid range: %s is empty or outside of input range %s",
           to_string(item.range).c_str(), to_string(asked).c_str());
      continue;
    }
    // Items must arrive sorted by begin; one starting before the last kept item is dropped rather
    // than moved.
    if (clip.begin < prev->range.begin) {
      PLOG(2, "non-monotonic range");
      continue;
    }
    // The later item wins unless it lies wholly inside the earlier one. With prev [0,10] and clip
    // [5,15] the overlap is [5,10] and prev is cut to [0,5]; clip [2,8] is dropped; clip [0,15]
    // removes prev.
    const timeline_range overlap = intersect(prev->range, clip);
    if (!overlap.empty()) {
      if (overlap == clip) {
        PLOG(2, "current record range is completely occupied by prev record");
        continue;
      }
      if (overlap.begin == prev->range.begin) {
        PLOG(2, "prev record range is completely occupied by current record");
        out.erase(prev);
        // The item before the removed one, possibly a gap, becomes prev, so the hole check below
        // measures from its end.
        prev = out.empty() ? out.end() : std::prev(out.end());
      } else {
        prev->range.end = overlap.begin;
      }
    }
    item.range = clip;
    if (prev == out.end()) {
      if (clip.begin > asked.begin) out.push_back(gap(asked.begin, clip.begin, gapState));
    } else if (prev->range.end < clip.begin) {
      out.push_back(gap(prev->range.end, clip.begin, gapState));
    }
    prev = out.insert(out.end(), std::move(item));
  }
  // When nothing usable came back, the whole asked range is marked no_records, whatever truncated
  // said.
  if (out.empty()) {
    PLOG(2, "no ranges is found");
    out.push_back(gap(asked.begin, asked.end, no_records));
    return out;
  }
  if (out.back().range.end < asked.end) {
    out.push_back(gap(out.back().range.end, asked.end, gapState));
  }
  return out;
}

// Returns -1 when item is the end or already loaded, or when the query gave nothing. Returns 0
// when the answer is a single not_loaded item, so nothing was learned and item is kept. Returns 1
// after splicing, with *first set to the item now covering the old item's start.
int dynamic_timeline::load_ranges(iterator item, iterator* first) {
  if (item == items_.end() || item->state != not_loaded) return -1;
  PLOG(4, "load ranges for %s", to_string(item->range).c_str());
  timeline_items answer = query_ranges(item->range);
  if (answer.empty()) return -1;
  if (answer.size() == 1 && answer.front().state == not_loaded) {
    PLOG(2,
         "can't receive new records for unknown range: potential issue with query ranges "
         "callback. check it's implementation...");
    return 0;
  }
  // Which cursors stood on item is recorded before the erase, because their iterators no longer
  // point to a live item once it is erased.
  std::vector<bool> stoodThere;
  for (const iterator& reader : cursors_) stoodThere.push_back(reader == item);
  const auto next = items_.erase(item);
  auto firstNew = items_.insert(next, std::make_move_iterator(answer.begin()),
                                std::make_move_iterator(answer.end()));
  // The answer is never empty here, so lastNew is the last inserted item.
  auto lastNew = std::prev(next);
  if (firstNew != items_.begin()) {
    const auto before = std::prev(firstNew);
    // Example: before is no_records [0,10] and the first new item is not_loaded [10,20]; they
    // merge into not_loaded [0,20], which then stands for firstNew. single keeps lastNew valid
    // when only one item was inserted.
    if (mergeable(*before) && mergeable(*firstNew)) {
      merge(*before, *firstNew);
      const bool single = firstNew == lastNew;
      items_.erase(firstNew);
      firstNew = before;
      if (single) lastNew = before;
    }
  }
  // The same join at the far end folds the last new item into next; when only one item was
  // inserted, next also becomes firstNew.
  if (next != items_.end() && mergeable(*next) && mergeable(*lastNew)) {
    merge(*next, *lastNew);
    const bool single = firstNew == lastNew;
    items_.erase(lastNew);
    if (single) firstNew = next;
  }
  // Cursors on the replaced item land on firstNew, which after a merge may be a neighbour that
  // begins earlier.
  for (size_t i = 0; i < cursors_.size(); ++i) {
    if (stoodThere[i]) cursors_[i] = firstNew;
  }
  *first = firstNew;
  return 1;
}

// A not-loaded item cut into pieces: the cursors that stood on it go to the
// piece that begins where it began, so a move onto it loads from its begin.
void dynamic_timeline::move_cursors(iterator from, iterator to) {
  for (iterator& reader : cursors_) {
    if (reader == from) reader = to;
  }
}

// Cuts a not_loaded item so that only the part within kTwelveHours of point is loaded next, and
// returns the piece holding that part. In units of kTwelveHours, whole [0,10] and point 5 give
// [0,4], [4,6] and [6,10], and [4,6] is returned.
dynamic_timeline::iterator dynamic_timeline::prepare_small_range(iterator item, int64_t point) {
  if (item->state != not_loaded) return item;
  const timeline_range whole = item->range;
  const timeline_range small = intersect({point - kTwelveHours, point + kTwelveHours}, whole);
  if (small.empty()) {
    PLOG(2, "small range is empty");
    return item;
  }
  if (small == whole) {
    PLOG(4, "small range is same as original: %s", to_string(small).c_str());
    return item;
  }
  if (small.begin == whole.begin) {
    const auto created = items_.insert(item, gap(small.begin, small.end, not_loaded));
    move_cursors(item, created);
    item->range = {small.end, whole.end};
    PLOG(4, "create opt small ranges (left case): %s, %s", to_string(small).c_str(),
         to_string(item->range).c_str());
    return created;
  }
  if (small.end == whole.end) {
    const auto created = items_.insert(item, gap(whole.begin, small.begin, not_loaded));
    move_cursors(item, created);
    item->range = small;
    PLOG(4, "create opt small ranges (right case): %s, %s", to_string(created->range).c_str(),
         to_string(item->range).c_str());
    return item;
  }
  const auto left = items_.insert(item, gap(whole.begin, small.begin, not_loaded));
  const auto middle = items_.insert(item, gap(small.begin, small.end, not_loaded));
  move_cursors(item, left);
  item->range = {small.end, whole.end};
  PLOG(4, "create opt small ranges: %s, %s, %s", to_string(left->range).c_str(),
       to_string(middle->range).c_str(), to_string(item->range).c_str());
  return middle;
}

// Loads window by window from the cursor's item until the item reached holds known data. -1 from
// load_ranges leaves the cursor where the split put it, and 0 leaves it on a still not_loaded
// item.
void dynamic_timeline::ensure_current_loaded() {
  if (cursor() == items_.end()) return;
  if (cursor()->state != not_loaded) {
    set_cursor(cursor());
    return;
  }
  iterator item = cursor();
  bool prepare = true;
  std::optional<timeline_range> lastSmall;
  for (;;) {
    if (prepare) {
      // The point begin + kTwelveHours makes each window start at the item's begin, so loading
      // walks forward.
      item = prepare_small_range(item, item->range.begin + kTwelveHours);
      // A window equal to the last one would repeat the same query forever, so this round still
      // loads it and later rounds load whole items.
      if (lastSmall && *lastSmall == item->range) {
        PLOG(2, "using same small range 2nd time: %s. try without prepare_small_range next time...",
             to_string(item->range).c_str());
        prepare = false;
      }
      lastSmall = item->range;
    }
    iterator first;
    const int result = load_ranges(item, &first);
    if (result < 0) return;
    if (result == 1) {
      item = first;
      if (item->state == not_loaded) continue;
    }
    break;
  }
  set_cursor(item);
}

// Drops all items and rebuilds them from one query over the whole span. Returns false, with every
// cursor at the end, when the query gives nothing.
bool dynamic_timeline::init() {
  if (!items_.empty()) {
    PLOG(3, "clear dynamic_timeline: %zu", items_.size());
    items_.clear();
  }
  for (iterator& reader : cursors_) reader = items_.end();
  timeline_items answer = query_ranges(span_);
  if (answer.empty()) {
    PLOG(2, "init dynamic_timeline: no ranges");
    return false;
  }
  items_ = std::move(answer);
  for (iterator& reader : cursors_) reader = items_.begin();
  set_cursor(items_.begin());
  // A span known to hold nothing is left as it is; otherwise the first item is loaded.
  if (items_.size() == 1 && (items_.front().state == no_records ||
                             items_.front().state == failed_record)) {
    PLOG(2, "init dynamic_timeline: empty range");
  } else {
    ensure_current_loaded();
  }
  return true;
}

void dynamic_timeline::rewind() { set_cursor(items_.begin()); }

timeline_item* dynamic_timeline::current_range() {
  return cursor() == items_.end() ? nullptr : &*cursor();
}

// Returns null when already at the end or when stepping past the last item. The item returned may
// still be not_loaded if its load failed.
timeline_item* dynamic_timeline::move_to_next_range() {
  if (cursor() == items_.end()) return nullptr;
  ++cursor();
  ensure_current_loaded();
  timeline_item* reached = current_range();
  PLOG(4, "move to next range: %p", static_cast<void*>(reached));
  return reached;
}

// At the first item, or with no items, returns null without moving.
timeline_item* dynamic_timeline::move_to_prev_range() {
  if (cursor() == items_.begin()) return nullptr;
  --cursor();
  ensure_current_loaded();
  timeline_item* reached = current_range();
  PLOG(4, "move to prev range: %p", static_cast<void*>(reached));
  return reached;
}

bool dynamic_timeline::seek_range_by_offset(int64_t offset) {
  const int64_t t = span_.begin + offset;
  // The log shows the offset divided by 10000 as milliseconds.
  PLOG(4, "seek range by offset: %lld msec (%s)", static_cast<long long>(offset / 10000),
       instantText(t).c_str());
  return seek(t);
}

// Returns true with the cursor on a loaded item holding t, or on the first item for times before
// the span. Returns false with the cursor at the end for times at or past the span end, and also
// when no item holds t or a load fails.
bool dynamic_timeline::seek(int64_t t) {
  vr_util::ScopeTrace trace(4, currentThreadId(), " @ ", "dynamic_timeline::seek", " @ ",
                            "seek range: ", instantText(t));
  if (t < span_.begin) {
    PLOG(2, "seeking to start");
    set_cursor(items_.begin());
    return true;
  }
  if (t >= span_.end) {
    PLOG(2, "seeking to end");
    set_cursor(items_.end());
    return false;
  }
  bool prepare = true;
  std::optional<timeline_range> lastSmall;
  iterator from = items_.begin();
  for (;;) {
    iterator item = from;
    while (item != items_.end() && !item->range.holds(t)) ++item;
    if (item == items_.end()) {
      PLOG(1, "range isn't found");
      return false;
    }
    PLOG(4, "found range: %s", to_string(item->range).c_str());
    if (prepare) {
      item = prepare_small_range(item, t);
      if (lastSmall && *lastSmall == item->range) {
        PLOG(2, "using same small range 2nd time: %s. try without prepare_small_range next time...",
             to_string(item->range).c_str());
        prepare = false;
      }
      lastSmall = item->range;
    }
    if (item->state != not_loaded) {
      set_cursor(item);
      return true;
    }
    iterator first;
    const int result = load_ranges(item, &first);
    set_cursor(result == 1 ? first : item);
    // A load that changes nothing would find the same item again.
    if (result != 1) return false;
    from = cursor();
  }
}

// Clamps t into the span and returns its distance from the span's begin.
int64_t dynamic_timeline::time_to_offset(int64_t t) const {
  if (t < span_.begin) return 0;
  if (t > span_.end) return span_.length();
  return t - span_.begin;
}

// Adds up item lengths in order, so it matches time_to_offset only while the items cover the span
// without holes. Items [100,150] and [150,300] with offset 70 skip 50 and return 170; offsets past
// the total give span end.
int64_t dynamic_timeline::offset_to_time(int64_t offset) const {
  if (offset < 0) return span_.begin;
  for (const timeline_item& item : items_) {
    if (offset < item.range.length()) return item.range.begin + offset;
    offset -= item.range.length();
  }
  return span_.end;
}

}  // namespace producer
