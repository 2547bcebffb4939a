// Lets the log's stream forms take Qt strings (as their local 8-bit text).
#pragma once

#include <QString>
#include <ostream>

inline std::ostream& operator<<(std::ostream& os, const QString& text) {
  return os << text.toLocal8Bit().constData();
}
