// The tests run at UTC+3 without daylight saving (backends_test_main.cpp).
#include "cgi/backends/sql_dialect.h"

#include <gtest/gtest.h>

#include "cgi/date_time.h"

namespace {

// Only the exact port decides; 0 and every other port use Default.
TEST(SqlDialect, PortAloneSelectsTheDialect) {
  EXPECT_EQ(sqlDialectForPort(8082), SqlDialect::Port8082);
  EXPECT_EQ(sqlDialectForPort(8086), SqlDialect::Default);
  EXPECT_EQ(sqlDialectForPort(0), SqlDialect::Default);
}

// At UTC+3 a Z time moves forward three hours, so 22:30Z crosses midnight to 01:30 of the next
// day. Offset times keep their digits, fractions are cut, and unreadable or empty text gives ''.
TEST(SqlDialect, TimeTextIsQuotedLocalWallClock) {
  struct Case {
    const char* iso;
    const char* sql;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00", "'01.05.2024 10:00:00'"},
      {"2024-05-01T11:00:00Z", "'01.05.2024 14:00:00'"},
      {"2024-05-01T22:30:00Z", "'02.05.2024 01:30:00'"},
      {"2024-05-01T11:00:00+03:00", "'01.05.2024 11:00:00'"},
      {"2024-05-01T11:00:00-05:00", "'01.05.2024 11:00:00'"},
      {"2024-05-01T11:00:00.900", "'01.05.2024 11:00:00'"},
      {"not a time", "''"},
      {"", "''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlTimeText(c.iso).toStdString(), c.sql) << c.iso;
  }
}

// Non-exact values print sixteen significant digits with no trailing zeros; exact ones such as
// 44259.5 and 0 print short.
TEST(SqlDialect, OleDateTextHasSixteenSignificantDigits) {
  EXPECT_EQ(sqlOleDateText(isoTextToOleDate("2024-05-01T10:00:00")), "45413.41666666666");
  EXPECT_EQ(sqlOleDateText(isoTextToOleDate("2024-05-01T11:00:00") + 1.15625e-05),
            "45413.45834489584");
  EXPECT_EQ(sqlOleDateText(44259.5), "44259.5");
  EXPECT_EQ(sqlOleDateText(0.0), "0");
}

// Signs and leading zeros pass. One past INT_MAX, decimals, hex and any text after the digits are
// all rejected.
TEST(SqlDialect, CameraIdIsOnlyAPlainInteger) {
  struct Case {
    const char* text;
    std::optional<int> id;
  };
  const Case cases[] = {
      {"3", 3},
      {"-4", -4},
      {"+5", 5},
      {"007", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"3.0", std::nullopt},
      {"0x10", std::nullopt},
      {"3) OR (1=1", std::nullopt},
      {"3; DROP TABLE Cameras", std::nullopt},
      {"3 --", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlCameraId(c.text), c.id) << c.text;
  }
}

}  // namespace
