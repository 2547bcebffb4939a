#include "desktop/common/dark_style.h"

#include <QFile>
#include <QFont>
#include <QStyleFactory>

DarkStyle::DarkStyle() : QProxyStyle(baseFusionStyle()) {
  // QProxyStyle adopts its base style; the shared one must outlive every
  // proxy that uses it, so it belongs to none of them.
  if (QStyle* base = baseStyle(); base != nullptr && base == baseFusionStyle()) {
    base->setParent(nullptr);
  }
}

DarkStyle::DarkStyle(QStyle* style) : QProxyStyle(style) {}

DarkStyle::~DarkStyle() = default;

QStyle* DarkStyle::baseFusionStyle() {
  static QStyle* const fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  return fusion;
}

void DarkStyle::polish(QPalette& palette) {
  const QColor white(255, 255, 255);
  const QColor grey(127, 127, 127);
  const auto all = [&palette](QPalette::ColorRole role, const QColor& colour) {
    palette.setBrush(QPalette::All, role, QBrush(colour));
  };
  const auto disabled = [&palette](QPalette::ColorRole role, const QColor& colour) {
    palette.setBrush(QPalette::Disabled, role, QBrush(colour));
  };
  all(QPalette::Window, QColor(53, 53, 53));
  all(QPalette::WindowText, white);
  disabled(QPalette::WindowText, grey);
  all(QPalette::Base, QColor(42, 42, 42));
  all(QPalette::AlternateBase, QColor(66, 66, 66));
  all(QPalette::ToolTipBase, white);
  all(QPalette::ToolTipText, QColor(53, 53, 53));
  all(QPalette::Text, white);
  disabled(QPalette::Text, grey);
  all(QPalette::Dark, QColor(35, 35, 35));
  all(QPalette::Shadow, QColor(20, 20, 20));
  all(QPalette::Button, QColor(53, 53, 53));
  all(QPalette::ButtonText, white);
  disabled(QPalette::ButtonText, grey);
  all(QPalette::BrightText, QColor(255, 0, 0));
  all(QPalette::Link, QColor(42, 130, 218));
  all(QPalette::Highlight, QColor(42, 130, 218));
  disabled(QPalette::Highlight, QColor(80, 80, 80));
  all(QPalette::HighlightedText, white);
  disabled(QPalette::HighlightedText, grey);
}

void DarkStyle::polish(QApplication* app) {
  // Setting the sheet wraps this style in Qt's style-sheet style, which
  // polishes the application through it once more: that inner call must not
  // grow the font a second time.
  static thread_local bool polishing = false;
  if (app == nullptr || polishing) return;
  polishing = true;
  QFont font = QApplication::font();
  font.setPointSize(font.pointSize() + 1);
  QApplication::setFont(font);
  QFile sheet(QStringLiteral(":/darkstyle/darkstyle.qss"));
  if (sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
    app->setStyleSheet(QString::fromLatin1(sheet.readAll()));
    sheet.close();
  }
  polishing = false;
}

// Outside any namespace, as the resource macros require.
static void registerDarkStyle() { Q_INIT_RESOURCE(darkstyle); }
static void unregisterDarkStyle() { Q_CLEANUP_RESOURCE(darkstyle); }

DarkStyleResources::DarkStyleResources() { registerDarkStyle(); }
DarkStyleResources::~DarkStyleResources() { unregisterDarkStyle(); }
