// The desktop tools speak Russian through translation files beside the
// program: each tool's own, the shared texts' (desktop_common_ru.qm: the
// reasons a call's answer could not be read) and Qt's own (qtbase_ru.qm:
// standard buttons, its parsers' messages). A missing file leaves the
// source texts.
//
// REQUIRES: a QCoreApplication.
#pragma once

#include <QString>
#include <QTranslator>

// Loads <program folder>/<name>_ru.qm into `translator` and installs it
// when it loads; `translator` must outlive its use.
void installRussianTranslation(QTranslator& translator, const QString& name);
