// How GoogleTest shows Qt texts in failure messages: as quoted UTF-8 rather
// than as a dump of the object's bytes. The desktop tests get it ahead of
// every source (desktop/CMakeLists.txt).
#pragma once

#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
