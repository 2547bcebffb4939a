/*
 * Parses the database service's table text into rows keyed by column name. The text is cut into
 * items: the first gives the row count, the second the column names, and each later item is one
 * row. The result is empty unless the count, the number of items and every column name pass.
 */
#include "cgi/backends/table_text.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QString kItemSeparator = QStringLiteral(";+;");
const QString kCellSeparator = QStringLiteral(";-;");
// Without Unicode properties \w is an ASCII letter, digit or underscore.
const QRegularExpression kColumnName(QStringLiteral("^(?:\\w+\\.)?\\w+$"));

// A single bad name rejects the whole table.
bool validColumns(const QStringList& columns) {
  for (const QString& column : columns) {
    if (!kColumnName.match(column).hasMatch()) return false;
  }
  return true;
}

}  // namespace

QList<TableRow> parseTableText(const QString& text) {
  QList<TableRow> rows;
  if (text.isEmpty()) return rows;
  QStringList items = text.split(kItemSeparator, Qt::KeepEmptyParts, Qt::CaseSensitive);
  // A trailing ";+;" leaves one empty last item. Only that one is dropped, so "1;+;ID;+;;+;;+;"
  // keeps an empty row item and yields ID = "".
  if (items.last().isEmpty()) items.removeLast();
  bool ok = false;
  const int count = items.value(0).toInt(&ok, 10);
  // The qint64 cast keeps count + 2 from overflowing at INT_MAX. For example, "2;+;ID;+;5;+;" has
  // 3 items, fewer than 4, so it gives no rows.
  if (!ok || count <= 0 || items.size() < static_cast<qint64>(count) + 2) return rows;

  const QStringList columns = items.at(1).split(kCellSeparator, Qt::KeepEmptyParts);
  if (!validColumns(columns)) return rows;
  for (int i = 0; i < count; ++i) {
    const QStringList cells = items.at(i + 2).split(kCellSeparator, Qt::KeepEmptyParts);
    // A wrong cell count skips only this row; later rows are still read.
    if (cells.size() != columns.size()) continue;
    TableRow row;
    // insert overwrites, so when a column name repeats, the later cell wins.
    for (int j = 0; j < columns.size(); ++j) row.insert(columns.at(j), cells.at(j));
    rows.append(row);
  }
  return rows;
}
