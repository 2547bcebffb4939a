// How GoogleTest shows Qt texts in failure messages: as quoted UTF-8 rather
// than character by character.
#pragma once

#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
