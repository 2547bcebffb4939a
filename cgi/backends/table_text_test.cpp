/*
 * Checks parseTableText against raw framed texts, each case pairing the UTF-8 bytes with the rows
 * they should give.
 */
#include "cgi/backends/table_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TableText, RowsAreReadOnlyFromWellFramedText) {
  struct Case {
    const char* text;
    QList<TableRow> rows;
  };
  // Cases cover an optional trailing separator, ignored extra items, empty cells, skipped
  // mismatched rows, qualified versus function or non-ASCII column names, duplicate columns, and
  // bad counts.
  const Case cases[] = {
      {"2;+;GIndex;-;Name;+;5;-;Gate;+;7;-;Yard;+;",
       {TableRow{{"GIndex", "5"}, {"Name", "Gate"}}, TableRow{{"GIndex", "7"}, {"Name", "Yard"}}}},
      {"", {}},
      {"0;+;", {}},
      {"1;+;ID;+;5", {TableRow{{"ID", "5"}}}},
      {"2;+;ID;+;5;+;", {}},
      {"1;+;ID;+;5;+;6;+;", {TableRow{{"ID", "5"}}}},
      {"1;+;ID;+;;+;;+;", {TableRow{{"ID", ""}}}},
      {"1;+;A;-;B;+;x;+;", {}},
      {"2;+;A;-;B;+;x;+;y;-;z;+;", {TableRow{{"A", "y"}, {"B", "z"}}}},
      {"1;+;MIN(StartTime);+;45413.5;+;", {}},
      {"1;+;Comps.TCP_IP;+;10.0.0.5;+;", {TableRow{{"Comps.TCP_IP", "10.0.0.5"}}}},
      {"1;+;a.b.c;+;1;+;", {}},
      {"1;+;;+;1;+;", {}},
      {"1;+;ID;-;ID;+;1;-;2;+;", {TableRow{{"ID", "2"}}}},
      {"1;+;Name;+;\xD0\x92\xD0\xBE\xD1\x80\xD0\xBE\xD1\x82\xD0\xB0;+;",
       {TableRow{{"Name", QString::fromUtf8("Ворота")}}}},
      {"1;+;\xD0\x98\xD0\xBC\xD1\x8F;+;x;+;", {}},
      {"-1;+;ID;+;", {}},
      {"x;+;ID;+;", {}},
      {";+;", {}},
  };
  for (const Case& c : cases) {
    // The input goes through fromUtf8, so the byte escapes are read as UTF-8 before being compared
    // with QString cells.
    EXPECT_EQ(parseTableText(QString::fromUtf8(c.text)), c.rows) << c.text;
  }
}

}  // namespace
