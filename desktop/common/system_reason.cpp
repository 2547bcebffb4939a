#include "desktop/common/system_reason.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstring>

QString systemReason(int error) {
  const QString system = QString::fromLocal8Bit(std::strerror(error));
  const char* own = nullptr;
  switch (error) {
    case ENOENT:
      own = QT_TRANSLATE_NOOP("SystemReason", "no such file or folder");
      break;
    case EACCES:
    case EPERM:
      own = QT_TRANSLATE_NOOP("SystemReason", "no permission");
      break;
    case EADDRINUSE:
      own = QT_TRANSLATE_NOOP("SystemReason", "the address is in use");
      break;
    case ECONNREFUSED:
      own = QT_TRANSLATE_NOOP("SystemReason", "the connection was refused");
      break;
    case ENOSPC:
      own = QT_TRANSLATE_NOOP("SystemReason", "no space left on the disk");
      break;
    case EDQUOT:
      own = QT_TRANSLATE_NOOP("SystemReason", "the disk quota is used up");
      break;
    case EROFS:
      own = QT_TRANSLATE_NOOP("SystemReason", "the file system is read-only");
      break;
    default:
      return system;
  }
  return QStringLiteral("%1 (%2)").arg(QCoreApplication::translate("SystemReason", own), system);
}
