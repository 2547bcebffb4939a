// The table text of the video server's database service: the one answer
// format of its two methods.
//
// Items end in ";+;": the row count n, the column names (separated by ";-;"),
// then one item per row with its cells separated by ";-;". Items after the
// n-th row are ignored; nothing is escaped, so a cell that holds a separator
// shifts the framing and its row fails the checks below.
//   "2;+;GIndex;-;Name;+;5;-;Gate;+;7;-;Yard;+;"
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

// One row: column name to the cell's text, exactly as the answer carries it.
using TableRow = QMap<QString, QVariant>;

// The rows of a table text, in answer order. No rows when the text is empty,
// the count is not a positive integer, fewer items than the count announces
// are present, or a column name is not a word optionally qualified by one
// word and a dot. A row whose cell count differs from the column count is
// skipped; of two columns with one name the later cell is kept.
QList<TableRow> parseTableText(const QString& text);
