#include "desktop/configurator/file_manager.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

bool showInFileManager(const QString& folder, const QString& file) {
  QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"),
                         QStringLiteral("/org/freedesktop/FileManager1"),
                         QStringLiteral("org.freedesktop.FileManager1"),
                         QDBusConnection::sessionBus());
  if (manager.isValid()) {
    const QDBusMessage reply = manager.call(QStringLiteral("ShowItems"),
                                            QStringList{QUrl::fromLocalFile(file).toString()},
                                            QString());
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
  }
  // Whether a folder window opens this way cannot be told (the opener
  // may start and fail on its own), so the caller names the file.
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  return false;
}
