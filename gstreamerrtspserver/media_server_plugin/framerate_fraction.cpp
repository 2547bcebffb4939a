/*
 * Converts a frame rate to the fraction caps carry by first making it an exact ratio N over a
 * power of two, then building its continued-fraction convergents until the next denominator would
 * pass 2048. For example, 12.5 doubles once to 25/2, giving the terms 12 and 2, which yield 25/2.
 */
#include "gstreamerrtspserver/media_server_plugin/framerate_fraction.h"

#include <cmath>
#include <cstdint>

void framerate_to_fraction(double rate, int* numerator, int* denominator) {
  const bool negative = rate < 0;
  double value = std::fabs(rate);
  // N / D equals the rate exactly: double until it is whole.
  int64_t d = 1;
  while (value != std::floor(value) && d < (int64_t{1} << 52)) {
    value *= 2;
    d *= 2;
  }
  int64_t n = static_cast<int64_t>(value);
  int64_t h = 1, prevH = 0, k = 0, prevK = 1;
  for (int term = 0; term < 64 && d != 0; ++term) {
    int64_t a = n / d;
    if (term > 0 && a == 0) break;
    const int64_t rest = n % d;
    n = d;
    d = rest;
    bool last = false;
    // When the next denominator would pass 2048, the term is cut to the largest one that keeps it
    // within 2048. That cut term is used only if it is at least half the full term; otherwise the
    // previous convergent stands.
    if (a * k + prevK >= 2048) {
      const int64_t x = k == 0 ? 0 : (2048 - prevK) / k;
      if (2 * x < a) break;
      a = x;
      last = true;
    }
    const int64_t nextH = a * h + prevH;
    const int64_t nextK = a * k + prevK;
    prevH = h;
    h = nextH;
    prevK = k;
    k = nextK;
    if (last) break;
  }
  *numerator = static_cast<int>(negative ? -h : h);
  *denominator = static_cast<int>(k);
}
