// whole_number: a double turned into an integer type without undefined
// behaviour, for the figures the producer computes from a recording's
// header and index (which may be damaged or hostile): NaN gives 0, a value
// beyond the type's range the nearest end of it, any other is truncated
// toward zero.
#pragma once

#include <limits>

namespace producer {

template <typename Int>
Int whole_number(double value) {
  using limits = std::numeric_limits<Int>;
  if (!(value == value)) return 0;  // NaN
  if (value <= static_cast<double>(limits::min())) return limits::min();
  if (value >= static_cast<double>(limits::max())) return limits::max();
  return static_cast<Int>(value);
}

}  // namespace producer
