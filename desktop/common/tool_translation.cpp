/*
 * Loads "<program folder>/<name>_ru" and installs it only if loading succeeded.
 */
#include "desktop/common/tool_translation.h"

#include <QCoreApplication>

void installRussianTranslation(QTranslator& translator, const QString& name) {
  if (translator.load(QCoreApplication::applicationDirPath() + "/" + name + "_ru")) {
    QCoreApplication::installTranslator(&translator);
  }
}
