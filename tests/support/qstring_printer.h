// How a failed test prints Qt's texts: as the text itself, in quotes, not
// as GoogleTest's byte dump of the object. Included ahead of every test
// source (velmo_add_test); empty for tests without Qt.
#pragma once

#ifdef QT_CORE_LIB
#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
#endif
