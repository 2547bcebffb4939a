/*
 * Joins overlapping or touching ranges in one ordered pass over the map. It then keeps closing the
 * smallest gaps, folding each gap's later range into whichever range now holds the earlier one,
 * and sweeps out the absorbed entries.
 */
#include "cgi/archive_ranges.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kMaxRanges = 5;
constexpr int64_t kMarked = -1;  // an end no stored range can have

struct Gap {
  int64_t size;
  int64_t first;   // start of the earlier range
  int64_t second;  // start of the later range
};

}  // namespace

void mergeRanges(ArchiveRanges& ranges) {
  for (auto current = ranges.begin(); current != ranges.end(); ++current) {
    auto next = std::next(current);
    while (next != ranges.end() && next.key() <= current.value()) {
      current.value() = std::max(current.value(), next.value());
      next = ranges.erase(next);
    }
  }
  while (ranges.size() > kMaxRanges) {
    std::vector<Gap> gaps;
    for (auto a = ranges.begin(), b = std::next(a); b != ranges.end(); ++a, ++b)
      gaps.push_back({b.key() - a.value(), a.key(), b.key()});
    std::stable_sort(gaps.begin(), gaps.end(),
                     [](const Gap& x, const Gap& y) { return x.size < y.size; });
    const int closing = ranges.size() - kMaxRanges;
    for (int i = 0; i < closing; ++i) {
      // When the earlier range was itself absorbed, step back to the range that took it. E.g.
      // 0-10,12-20,30-40,41-50,60-70,100-110,200-210 has gaps of 1 and 2 closed, giving
      // 0-20,30-50,60-70,100-110,200-210.
      auto a = ranges.find(gaps[i].first);
      while (a.value() == kMarked && a != ranges.begin()) --a;
      a.value() = ranges.value(gaps[i].second);
      ranges[gaps[i].second] = kMarked;
    }
    for (auto it = ranges.begin(); it != ranges.end();) {
      it = it.value() == kMarked ? ranges.erase(it) : std::next(it);
    }
  }
}
