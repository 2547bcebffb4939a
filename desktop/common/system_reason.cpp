/*
 * Turns an errno value into the text an error box shows. Common file, program-start and connection
 * errors get the tool's own phrase, translated under the "SystemReason" context, with the system's
 * strerror text in brackets after it. Any other value gets the system's text alone.
 */
#include "desktop/common/system_reason.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstring>

QString systemReason(int error) {
  // Every path uses the system text, either in brackets or alone. It is decoded from the local
  // 8-bit encoding that strerror uses.
  const QString system = QString::fromLocal8Bit(std::strerror(error));
  // Each case picks only the untranslated source text. QT_TRANSLATE_NOOP marks the text for the
  // translation tools and yields the plain string, so the lookup at the end must use the same
  // "SystemReason" context.
  const char* own = nullptr;
  switch (error) {
    case ENOENT:
      own = QT_TRANSLATE_NOOP("SystemReason", "no such file or folder");
      break;
    // Both codes share one phrase, and the bracketed system text still tells them apart: "no
    // permission (Permission denied)" against "no permission (Operation not permitted)".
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
    case EISDIR:
      own = QT_TRANSLATE_NOOP("SystemReason", "it is a folder");
      break;
    case ENOTDIR:
      own = QT_TRANSLATE_NOOP("SystemReason", "a part of the path is not a folder");
      break;
    case ELOOP:
      own = QT_TRANSLATE_NOOP("SystemReason", "too many links in the path");
      break;
    case ENAMETOOLONG:
      own = QT_TRANSLATE_NOOP("SystemReason", "the name is too long");
      break;
    case EEXIST:
      own = QT_TRANSLATE_NOOP("SystemReason", "the file already exists");
      break;
    case EIO:
      own = QT_TRANSLATE_NOOP("SystemReason", "an input/output error");
      break;
    case EFBIG:
      own = QT_TRANSLATE_NOOP("SystemReason", "the file is too large");
      break;
    case EMFILE:
    case ENFILE:
      own = QT_TRANSLATE_NOOP("SystemReason", "too many open files");
      break;
    case ENOMEM:
      own = QT_TRANSLATE_NOOP("SystemReason", "not enough memory");
      break;
    case EBUSY:
    case ETXTBSY:
      own = QT_TRANSLATE_NOOP("SystemReason", "the file or device is busy");
      break;
    case ENOEXEC:
      own = QT_TRANSLATE_NOOP("SystemReason", "the file is not a program the system can run");
      break;
    case ECONNRESET:
      own = QT_TRANSLATE_NOOP("SystemReason", "the connection was reset");
      break;
    case ETIMEDOUT:
      own = QT_TRANSLATE_NOOP("SystemReason", "the connection timed out");
      break;
    case EHOSTUNREACH:
      own = QT_TRANSLATE_NOOP("SystemReason", "the host is unreachable");
      break;
    case ENETUNREACH:
      own = QT_TRANSLATE_NOOP("SystemReason", "the network is unreachable");
      break;
    // A code without a phrase of its own gets no brackets. EXDEV, for example, comes out as just
    // "Invalid cross-device link".
    default:
      return system;
  }
  // Every case above sets `own`, so the lookup always has a source text. With no translation
  // installed, translate returns that source unchanged, so ENOENT gives "no such file or folder
  // (No such file or directory)".
  return QStringLiteral("%1 (%2)").arg(QCoreApplication::translate("SystemReason", own), system);
}
