/*
 * Tests how CameraListTemplate expands a template text against camera rows and fixed owner values
 * into the camera list. The table-driven test pins down several rules: how RowCount is derived,
 * how the block between MainLineStart and MainLineEnd repeats once per row, and what happens to
 * unknown, misspelled or empty tokens. It also covers escaping and the text lost inside a row. The
 * second test checks that model, resolution and bitrate tokens are read from each row's own
 * Settings XML, and that a broken or overly deep document gives empty values for that row without
 * stopping the other rows.
 */
#include "desktop/configurator/camera_list_template.h"

#include <gtest/gtest.h>

namespace {

// Builds a row with the three keys the template reads; Settings defaults to an empty text, so rows
// built without it carry no camera settings.
TableRow camera(const QString& index, const QString& name, const QString& settings = QString()) {
  TableRow row;
  row.insert("GIndex", index);
  row.insert("Name", name);
  row.insert("Settings", settings);
  return row;
}

QString expand(const char* text, const QList<TableRow>& rows) {
  CameraListOwnerValues owner{"10.1.2.3", "admin", "pw", "554"};
  return CameraListTemplate(QByteArray(text), rows, owner).expandAll();
}

// Three rows, so RowCount expands to 3 + 4 = 7 both outside and inside the block.
const QList<TableRow> kThree = {camera("0", "Gate"), camera("3", "Yard"), camera("7", "Hall")};

TEST(CameraListTemplate, ExpandsTokensAndRepeatsTheRowBlock) {
  struct Case {
    const char* name;
    const char* text;
    QList<TableRow> rows;
    const char* expected;
  } cases[] = {
      {"row count is rows plus four", "<n>{RowCount}</n>", kThree, "<n>7</n>"},
      {"no rows", "<n>{RowCount}</n><l>{MainLineStart}<c>{Name}</c>{MainLineEnd}</l>", {},
       "<n>4</n><l></l>"},
      {"one block per row, row count inside too",
       "<l>{MainLineStart}<c><i>{Channel}</i><n>{Name}</n><k>{RowCount}</k></c>{MainLineEnd}</l>",
       {camera("0", "Gate"), camera("3", "Yard")},
       "<l><c><i>0</i><n>Gate</n><k>6</k></c><c><i>3</i><n>Yard</n><k>6</k></c></l>"},
      {"a placeholder inside a tag loses the tag's text", "{MainLineStart}<c id=\"{Channel}\">{MainLineEnd}",
       {camera("0", "Gate")}, "0\">"},
      {"no block: placeholders kept, braces included", "<a>{Name}</a>{MainLineEnd}<b/>", kThree,
       "<a>{Name}</a><b/>"},
      {"text between '>' and '{' is lost in a row", "{MainLineStart}<a>label {Name}</a>{MainLineEnd}",
       {camera("1", "X")}, "<a>X</a>"},
      {"unknown and wrongly cased names write nothing",
       "{MainLineStart}<a>{name}</a><b>{Other}</b>{MainLineEnd}", {camera("1", "X")},
       "<a></a><b></b>"},
      {"empty name cuts every row short", "{MainLineStart}<a>{Name}</a>{}<b>{Name}</b>{MainLineEnd}",
       {camera("1", "X"), camera("2", "Y")}, "<a>X</a><a>Y</a>"},
      {"line break before the end token: the block runs to the end",
       "{MainLineStart}<a>{Name}</a>\n{MainLineEnd}<z/>", {camera("1", "X"), camera("2", "Y")},
       "<a>X</a>\n<z/><a>Y</a>\n<z/>"},
      {"owner values and the stream address",
       "{MainLineStart}<i>{IPAddr}</i><l>{Login}</l><p>{Password}</p><r>{RTSP}</r>{MainLineEnd}",
       {camera("5", "X")},
       "<i>10.1.2.3</i><l>admin</l><p>pw</p><r>rtsp://10.1.2.3:554/live?id=5</r>"},
      {"names are escaped and keep their letters", "{MainLineStart}<n>{Name}</n>{MainLineEnd}",
       {camera("1", QString::fromUtf8("Вход & <выход>"))},
       "<n>Вход &amp; &lt;выход&gt;</n>"},
      {"blocks do not nest: an inner start token names nothing",
       "{MainLineStart}<a>{Name}</a>{MainLineStart}<b>{Name}</b>{MainLineEnd}<c>{Name}</c>"
       "{MainLineEnd}",
       {camera("1", "X"), camera("2", "Y")}, "<a>X</a><b>X</b><a>Y</a><b>Y</b><c>{Name}</c>"},
      {"an unknown token outside the block stays", "<a>{Unknown}</a>", {}, "<a>{Unknown}</a>"},
  };
  // SCOPED_TRACE attaches the case's name to any failed expectation, so a failure points at the
  // rule that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand(c.text, c.rows).toStdString(), c.expected);
  }
}

TEST(CameraListTemplate, CameraSettingsComeFromEachRowsXml) {
  const QString full =
      "<Camera><Model>M-1</Model><RecordParams><RequiredFPS>0</RequiredFPS>"
      "<Resolution>0</Resolution><VideoBitrate>2048</VideoBitrate></RecordParams></Camera>";
  // As served by a hostile database: too deep for the DOM parser's stack.
  const QString deep = "<Camera><Model>deep</Model>" + QStringLiteral("<a>").repeated(100000) +
                       QStringLiteral("</a>").repeated(100000) + "</Camera>";
  // The rows are a complete document, a malformed one and one nested 100000 levels deep; only the
  // first yields values, and the expected text shows that {Fps} stays empty even for it.
  const QList<TableRow> rows = {camera("1", "A", full), camera("2", "B", "<broken>"),
                                camera("3", "C", deep)};
  EXPECT_EQ(expand("{MainLineStart}<m>{Model}</m><f>{Fps}</f><r>{Resolutoin}</r><b>{Bitrate}</b>"
                   "{MainLineEnd}",
                   rows)
                .toStdString(),
            "<m>M-1</m><f></f><r>0</r><b>2048</b><m></m><f></f><r></r><b></b>"
            "<m></m><f></f><r></r><b></b>");
}

}  // namespace
