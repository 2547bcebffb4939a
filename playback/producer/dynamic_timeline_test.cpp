/*
 * Tests dynamic_timeline against FakeRecords, a records source in memory. Each test builds a span
 * in hours from kDay0, installs the fake's callback, calls init, then checks item states, cursor
 * positions and the ranges the time line asked for. The fake's limit cuts answers so that
 * not-loaded stretches appear, and atHand set to false makes it answer nothing. coversSpan checks
 * after each step that the items still tile the span.
 */
#include "playback/producer/dynamic_timeline.h"

#include <random>

#include <gtest/gtest.h>

using namespace producer;

namespace {

constexpr int64_t kHour = 3600 * kTicksPerSecond;
constexpr int64_t kDay0 = 1614816000 * kTicksPerSecond;  // 2021-03-04T00:00:00
// Hours after kDay0, truncated to ticks: at(10.5) is kDay0 + 10.5 * 36000000000 = kDay0 +
// 378000000000.
int64_t at(double hours) { return kDay0 + static_cast<int64_t>(hours * kHour); }

// Answers the records that meet the asked range, at most `limit` of them
// (truncated when more would), or nothing while they are not at hand, and
// remembers every asked range.
struct FakeRecords {
  std::vector<timeline_range> records;
  size_t limit = 1000;
  bool atHand = true;
  std::vector<timeline_range> asked;

  query_ranges_callback callback() {
    // The lambda captures this, so the FakeRecords must outlive every time line that holds the
    // callback.
    return [this](const timeline_range& range, bool& truncated) -> std::optional<timeline_items> {
      // Recorded before the atHand check, so an ask that got no answer still shows up and a
      // repeated ask can be counted.
      asked.push_back(range);
      if (!atHand) return std::nullopt;
      timeline_items answer;
      for (const timeline_range& r : records) {
        // Only records that overlap the asked range with positive length meet it; one ending
        // exactly at range.begin is left out. Records go out in vector order, unsorted, so the
        // time line's own handling of disorder is what gets tested.
        if (r.end <= range.begin || r.begin >= range.end) continue;
        // Checked before adding: with limit 2 and three meeting records, two are answered and
        // truncated is set; with exactly two, truncated stays unset.
        if (answer.size() == limit) {
          truncated = true;
          break;
        }
        timeline_item item;
        item.range = r;
        item.state = record;
        // The record's begin, so that an item can be traced back to the record it came from.
        item.payload = r.begin;
        answer.push_back(item);
      }
      return answer;
    };
  }
};

std::vector<int> states(const dynamic_timeline& line) {
  std::vector<int> out;
  for (const auto& item : line.items()) out.push_back(item.state);
  return out;
}

::testing::AssertionResult coversSpan(const dynamic_timeline& line) {
  int64_t expected = line.span().begin;
  for (const auto& item : line.items()) {
    // Each item must begin where the one before it ended; expected starts at the span's begin.
    if (item.range.begin != expected || item.range.empty()) {
      return ::testing::AssertionFailure() << "gap, overlap or empty item at " << to_string(item.range);
    }
    expected = item.range.end;
  }
  // Also fails an empty item list, unless the span itself is empty.
  if (expected != line.span().end) return ::testing::AssertionFailure() << "does not reach the end";
  return ::testing::AssertionSuccess();
}

TEST(DynamicTimeline, AnswerWithoutRecordsIsOneEmptyRange) {
  FakeRecords fake;
  dynamic_timeline line(at(9), at(14));
  line.set_query_ranges_callback(fake.callback());
  ASSERT_TRUE(line.init());
  // Even with no records, the time line is a single no_records item over the whole span, not an
  // empty list.
  EXPECT_EQ(states(line), (std::vector<int>{no_records}));
  EXPECT_EQ(line.current_range()->range, (timeline_range{at(9), at(14)}));
}

TEST(DynamicTimeline, NoCallbackMeansNoRanges) {
  dynamic_timeline line(at(9), at(14));
  // Without a callback, init answers false and the list stays empty, so there is no current item.
  EXPECT_FALSE(line.init());
  EXPECT_EQ(line.current_range(), nullptr);
}

TEST(DynamicTimeline, GapsAreEmptyOrNotLoadedByTruncation) {
  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated);
    FakeRecords fake;
    fake.records = {{at(10), at(11)}, {at(12), at(13)}};
    fake.limit = truncated ? 2 : 1000;
    // With limit 2, this third record makes the answer truncated, so the gaps are left not loaded
    // instead of empty.
    if (truncated) fake.records.push_back({at(13.5), at(13.7)});  // the one cut off
    dynamic_timeline line(at(9), at(14));
    line.set_query_ranges_callback(fake.callback());
    ASSERT_TRUE(line.init());
    if (!truncated) {
      EXPECT_EQ(states(line), (std::vector<int>{1, 2, 1, 2, 1}));
      EXPECT_EQ(fake.asked.size(), 1u);
    } else {
      // The first item was loaded with a query for its whole hour.
      EXPECT_EQ(states(line), (std::vector<int>{1, 2, 0, 2, 0}));
      // asked[0] is init's query over the span. asked[1] is init loading the first item, which was
      // not loaded and got no records.
      ASSERT_EQ(fake.asked.size(), 2u);
      EXPECT_EQ(fake.asked[1], (timeline_range{at(9), at(10)}));
    }
    EXPECT_TRUE(coversSpan(line));
  }
}

// Two readers on one time line: both start at the first item, also when
// loading replaced it, and each moves alone; a load one reader's move makes
// leaves the other where it stood.
TEST(DynamicTimeline, EachCursorStartsAtTheFirstItemAndMovesAlone) {
  FakeRecords fake;
  fake.records = {{at(10), at(11)}, {at(12), at(13)}, {at(13.5), at(13.7)}};
  // Init's answer holds 10:00 and 12:00 and is truncated, so the gaps at 9:00, 11:00 and 13:00 are
  // loaded only as cursors reach them.
  fake.limit = 2;  // the first items of the span are loaded item by item
  dynamic_timeline line(at(9), at(14), 2);
  line.set_query_ranges_callback(fake.callback());
  ASSERT_TRUE(line.init());
  for (size_t reader : {0u, 1u}) {
    line.use_cursor(reader);
    ASSERT_NE(line.current_range(), nullptr);
    EXPECT_EQ(line.current_range()->range, (timeline_range{at(9), at(10)}));
    EXPECT_EQ(line.current_range()->state, no_records);
  }
  line.use_cursor(0);
  ASSERT_NE(line.move_to_next_range(), nullptr);
  // The move reaches the not-loaded 11:00 to 12:00 item. The pointer it answers is the item that
  // replaced it after loading.
  const timeline_item* loaded = line.move_to_next_range();  // loads 11:00 to 12:00
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->range, (timeline_range{at(11), at(12)}));
  line.use_cursor(1);
  EXPECT_EQ(line.current_range()->range, (timeline_range{at(9), at(10)}));
  EXPECT_EQ(line.move_to_next_range()->range, (timeline_range{at(10), at(11)}));
  // Pointer equality: cursor 1 reaches the very item cursor 0's load made.
  EXPECT_EQ(line.move_to_next_range(), loaded);
  line.use_cursor(0);
  EXPECT_EQ(line.current_range(), loaded);
  EXPECT_TRUE(coversSpan(line));
}

TEST(DynamicTimeline, OverlappingRecordsAreCutOrDropped) {
  struct Case {
    const char* name;
    std::vector<timeline_range> records;
    std::vector<timeline_range> kept;  // the state-2 items after init
  };
  // Overlaps cut the predecessor's end to the later begin. A record inside its predecessor is
  // dropped. A record with the same begin but a later end replaces it. One beginning before the
  // previous kept record is dropped. Records outside the span are dropped, and one across both
  // ends is clipped to the span.
  const std::vector<Case> cases = {
      {"overlap cuts the predecessor", {{at(10), at(11)}, {at(10.5), at(12)}},
       {{at(10), at(10.5)}, {at(10.5), at(12)}}},
      {"wholly inside the predecessor", {{at(10), at(12)}, {at(10.5), at(11)}}, {{at(10), at(12)}}},
      {"predecessor inside, same begin", {{at(10), at(11)}, {at(10), at(12)}}, {{at(10), at(12)}}},
      {"non-monotonic", {{at(11), at(12)}, {at(10), at(10.5)}}, {{at(11), at(12)}}},
      {"outside the span", {{at(1), at(2)}, {at(10), at(11)}, {at(20), at(21)}},
       {{at(10), at(11)}}},
      {"across both ends", {{at(8), at(15)}}, {{at(9), at(14)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecords fake;
    fake.records = c.records;
    dynamic_timeline line(at(9), at(14));
    line.set_query_ranges_callback(fake.callback());
    ASSERT_TRUE(line.init());
    std::vector<timeline_range> kept;
    for (const auto& item : line.items()) {
      if (item.state == record) kept.push_back(item.range);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(coversSpan(line));
  }
}

TEST(DynamicTimeline, SeekMoveAndOffsetsAtTheEdges) {
  FakeRecords fake;
  fake.records = {{at(10), at(11)}, {at(12), at(13)}};
  dynamic_timeline line(at(9), at(14));
  line.set_query_ranges_callback(fake.callback());
  ASSERT_TRUE(line.init());
  line.rewind();
  // Moving back from the first item answers nullptr and leaves the cursor on that item.
  EXPECT_EQ(line.move_to_prev_range(), nullptr);
  EXPECT_EQ(line.current_range()->range.begin, at(9));

  // The span's end belongs to no item: the seek fails and leaves the cursor past the last item.
  EXPECT_FALSE(line.seek(at(14)));
  EXPECT_EQ(line.current_range(), nullptr);
  EXPECT_EQ(line.move_to_next_range(), nullptr);
  // An instant before the span lands on the first item.
  EXPECT_TRUE(line.seek(at(9) - 1));
  EXPECT_EQ(line.current_range()->range.begin, at(9));
  EXPECT_TRUE(line.seek(at(12.5)));
  EXPECT_EQ(line.current_range()->range.begin, at(12));
  // Offsets count ticks from the span's begin: 1.25 hours lands in the 10:00 to 11:00 item.
  EXPECT_TRUE(line.seek_range_by_offset(at(10.25) - at(9)));
  EXPECT_EQ(line.current_range()->range.begin, at(10));
  EXPECT_EQ(line.move_to_next_range()->range.begin, at(11));
  EXPECT_EQ(line.move_to_prev_range()->range.begin, at(10));

  // Both conversions clamp to the span: an offset of -5 gives at(9), and at(15) gives 5 hours.
  EXPECT_EQ(line.offset_to_time(at(14) - at(9)), at(14));
  EXPECT_EQ(line.offset_to_time(-5), at(9));
  EXPECT_EQ(line.offset_to_time(kHour), at(10));  // an item's length lands on the next
  EXPECT_EQ(line.time_to_offset(at(8)), 0);
  EXPECT_EQ(line.time_to_offset(at(15)), 5 * kHour);
  EXPECT_EQ(line.time_to_offset(at(10)), kHour);
}

TEST(DynamicTimeline, LongNotLoadedStretchesLoadInDayWindows) {
  FakeRecords fake;
  for (int day = 0; day < 10; ++day) fake.records.push_back({at(24 * day + 6), at(24 * day + 7)});
  // With limit 1, init gets only day 0's record, and the rest of the ten days stays not loaded.
  fake.limit = 1;
  dynamic_timeline line(at(0), at(240));
  line.set_query_ranges_callback(fake.callback());
  ASSERT_TRUE(line.init());
  EXPECT_TRUE(coversSpan(line));
  // A seek into day 5 asks for a 24-hour window around the instant only.
  fake.asked.clear();
  ASSERT_TRUE(line.seek(at(24 * 5 + 6.5)));
  EXPECT_EQ(line.current_range()->range, (timeline_range{at(126), at(127)}));
  ASSERT_FALSE(fake.asked.empty());
  // Twelve hours either side of 126.5 h: 114.5 h to 138.5 h.
  EXPECT_EQ(fake.asked.front(), (timeline_range{at(24 * 5 + 6.5 - 12), at(24 * 5 + 6.5 + 12)}));
  EXPECT_TRUE(coversSpan(line));
}

// Records not at hand leave the time line as it was, with the cursor on the
// window it asked for; another cursor's seek cuts that window, and the
// first cursor, asking again, loads from the window's begin: it meets every
// record, once.
TEST(DynamicTimeline, RecordsNotAtHandAreAskedForAgainFromTheSamePlace) {
  FakeRecords fake;
  fake.records = {{at(6), at(7)}, {at(10), at(11)}, {at(13), at(14)}, {at(30), at(31)}};
  fake.limit = 1;
  dynamic_timeline line(at(0), at(48), 2);
  line.set_query_ranges_callback(fake.callback());
  ASSERT_TRUE(line.init());
  fake.atHand = false;
  line.use_cursor(0);
  ASSERT_EQ(line.move_to_next_range()->range, (timeline_range{at(6), at(7)}));
  const timeline_item* waiting = line.move_to_next_range();
  ASSERT_NE(waiting, nullptr);
  // The window cut out for the move runs from 7 h to 31 h. The 31 h to 48 h remainder stays a
  // separate not-loaded item.
  EXPECT_EQ(waiting->range, (timeline_range{at(7), at(31)}));
  EXPECT_EQ(waiting->state, not_loaded);
  line.use_cursor(1);
  // 25 h minus twelve hours is 13 h, and the window ends at the piece's end, 31 h. Cursor 0's
  // piece shrinks to 7 h to 13 h.
  EXPECT_FALSE(line.seek(at(25)));  // cuts out the window from 13 h
  EXPECT_EQ(line.current_range()->range, (timeline_range{at(13), at(31)}));
  EXPECT_TRUE(coversSpan(line));

  fake.atHand = true;
  EXPECT_TRUE(line.seek(at(25)));
  line.use_cursor(0);
  // Cursor 0 still stands on the piece that begins where its item began.
  EXPECT_EQ(line.current_range()->range.begin, at(7));
  EXPECT_EQ(line.current_range()->state, not_loaded);
  line.ensure_current_loaded();
  std::vector<timeline_range> met;
  for (const timeline_item* item = line.current_range(); item != nullptr;
       item = line.move_to_next_range()) {
    if (item->state == record) met.push_back(item->range);
  }
  EXPECT_EQ(met,
            (std::vector<timeline_range>{{at(10), at(11)}, {at(13), at(14)}, {at(30), at(31)}}));
  EXPECT_TRUE(coversSpan(line));
}

TEST(DynamicTimeline, RandomAnswersAlwaysCoverTheSpan) {
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    FakeRecords fake;
    // Records fall before, across and after the 0 to 100 hour span.
    std::uniform_real_distribution<double> hour(-10, 110);
    std::uniform_real_distribution<double> length(0, 6);
    for (int i = 0; i < 12; ++i) {
      const double begin = hour(random);
      fake.records.push_back({at(begin), at(begin + length(random))});
    }
    // Even rounds answer in time order; odd rounds answer out of order, exercising dropped
    // records.
    if (round % 2 == 0) {
      std::sort(fake.records.begin(), fake.records.end(),
                [](const timeline_range& a, const timeline_range& b) { return a.begin < b.begin; });
    }
    // Limits of 1 to 5 keep most answers truncated, so moves and seeks do most of the loading.
    fake.limit = 1 + random() % 5;
    dynamic_timeline line(at(0), at(100));
    line.set_query_ranges_callback(fake.callback());
    ASSERT_TRUE(line.init());
    ASSERT_TRUE(coversSpan(line));
    int steps = 0;
    while (line.move_to_next_range() != nullptr && ++steps < 500) ASSERT_TRUE(coversSpan(line));
    for (int s = 0; s < 5; ++s) {
      // The seek's result is not checked: only the tiling after it, and after the walk back,
      // matters.
      line.seek(at(hour(random)));
      ASSERT_TRUE(coversSpan(line));
      while (line.move_to_prev_range() != nullptr && ++steps < 1000) ASSERT_TRUE(coversSpan(line));
    }
  }
}

}  // namespace
