/*
 * Parses a local time text by fixed positions. The year, month and day sit at offsets 0, 5 and 8.
 * When the text is longer than ten characters, a 'T' follows, then hour, minute and second at 11,
 * 14 and 17; past nineteen characters come a '.' and the fraction. Each field is read digit by
 * digit at a fixed width, so a sign, a blank or a short field fails the shape check before any
 * number is built. The gregorian date constructor checks the date's ranges, check_range checks the
 * time's, and the time fields are added as durations to the date.
 */
#include "export_server/archive_record/time_text.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

namespace api {
namespace v1 {

namespace {

constexpr size_t kDateLength = 10;      // YYYY-MM-DD
constexpr size_t kDateTimeLength = 19;  // YYYY-MM-DDTHH:MM:SS
constexpr size_t kMaxFractionDigits = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of the count digits at text[at]; -1 when one is no digit.
// At most nine digits: the value always fits.
int digits(std::string_view text, size_t at, size_t count) {
  // A field that would run past the end counts as no digit, so a short text fails the shape check
  // instead of being read out of bounds.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

[[noreturn]] void bad_shape() {
  throw std::invalid_argument("time is not YYYY-MM-DD[THH:MM:SS[.fraction]]");
}

int field(std::string_view text, size_t at, size_t count) {
  const int value = digits(text, at, count);
  // digits gives a negative value only for a bad shape, never for a run of digits.
  if (value < 0) bad_shape();
  return value;
}

void separator(std::string_view text, size_t at, char expected) {
  if (at >= text.size() || text[at] != expected) bad_shape();
}

void check_range(int value, int last, const char* message) {
  // Only the upper bound is checked, because fields built from digits cannot be negative.
  if (value > last) throw std::out_of_range(message);
}

// Microseconds of the fraction digits after the dot; digits beyond the
// sixth are cut.
long fraction_us(std::string_view digits_text) {
  // Ten or more fraction digits are a shape error, not cut.
  if (digits_text.empty() || digits_text.size() > kMaxFractionDigits) bad_shape();
  long us = 0;
  // Missing digits count as zeros up to six: ".25" reads 2, 5, 0, 0, 0, 0, which is 250000 µs.
  for (size_t i = 0; i < 6; ++i) {
    int digit = 0;
    if (i < digits_text.size()) {
      if (!is_digit(digits_text[i])) bad_shape();
      digit = digits_text[i] - '0';
    }
    us = us * 10 + digit;
  }
  // Digits past the sixth must still be digits but add nothing, so .123456789 gives 123456.
  for (size_t i = 6; i < digits_text.size(); ++i) {
    if (!is_digit(digits_text[i])) bad_shape();
  }
  return us;
}

}  // namespace

boost::posix_time::ptime read_local_time(std::string_view text) {
  const int year = field(text, 0, 4);
  separator(text, 4, '-');
  const int month = field(text, 5, 2);
  separator(text, 7, '-');
  const int day = field(text, 8, 2);
  int hour = 0, minute = 0, second = 0;
  long us = 0;
  // Exactly ten characters is the date alone. Anything longer needs 'T' and a full time, so
  // "2024-05-01T10:00" fails at the ':' before the seconds.
  if (text.size() > kDateLength) {
    separator(text, kDateLength, 'T');
    hour = field(text, 11, 2);
    separator(text, 13, ':');
    minute = field(text, 14, 2);
    separator(text, 16, ':');
    second = field(text, 17, 2);
    // Text after the seconds must start with '.', so a trailing 'Z' fails here.
    if (text.size() > kDateTimeLength) {
      separator(text, kDateTimeLength, '.');
      us = fraction_us(text.substr(kDateTimeLength + 1));
    }
  }
  // The date's own checks give the date library's messages.
  const boost::gregorian::date date(static_cast<unsigned short>(year),
                                    static_cast<unsigned short>(month),
                                    static_cast<unsigned short>(day));
  // The date is built before these checks, so a text with both a bad date and a bad hour reports
  // the date's error.
  check_range(hour, 23, "Hour is out of range 0..23");
  check_range(minute, 59, "Minute is out of range 0..59");
  check_range(second, 59, "Second is out of range 0..59");
  return boost::posix_time::ptime(
      date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                boost::posix_time::seconds(second) + boost::posix_time::microseconds(us));
}

}  // namespace v1
}  // namespace api
