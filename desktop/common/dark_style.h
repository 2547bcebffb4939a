// DarkStyle: the desktop tools' shared look, a dark palette and style sheet
// over Qt's Fusion style.
//
// Each tool hands a new DarkStyle to QApplication::setStyle once, before
// its form is built; the application owns it from then on. polish(QPalette)
// writes the dark palette; polish(QApplication*) makes the application font
// one point larger (again on every call) and sets the style sheet
// ":/darkstyle/darkstyle.qss" (left out when the resource is missing).
// The resources are compiled into each tool; DarkStyleResources registers
// them for the program's lifetime.
#pragma once

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>

class DarkStyle : public QProxyStyle {
  Q_OBJECT

 public:
  // Proxies the process's one Fusion style (Qt's default style when Fusion
  // is missing).
  DarkStyle();
  // Proxies `style`.
  explicit DarkStyle(QStyle* style);
  ~DarkStyle() override;

  void polish(QPalette& palette) override;
  void polish(QApplication* app) override;
  using QProxyStyle::polish;

  // The shared Fusion style; made the first time it is needed.
  static QStyle* baseFusionStyle();
};

// Registers the style's resources when made and unregisters them when
// destroyed; one per program, in main.
class DarkStyleResources {
 public:
  DarkStyleResources();
  ~DarkStyleResources();
  DarkStyleResources(const DarkStyleResources&) = delete;
  DarkStyleResources& operator=(const DarkStyleResources&) = delete;
};
