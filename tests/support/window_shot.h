// Test support: a real window on a real X display (Xvfb) and the pixels the
// display shows for it, checked for the desktop tools' dark style.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace window_shot {

// Shows the window, waits until the display has drawn it and grabs the
// screen's pixels of it. A null image when the window never got exposed.
inline QImage shoot(QWidget& window) {
  window.show();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 10000 &&
         (window.windowHandle() == nullptr || !window.windowHandle()->isExposed())) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // Let the style sheet and the layout settle and the server draw.
  for (QElapsedTimer settle; !settle.isValid() || settle.elapsed() < 700;) {
    if (!settle.isValid()) settle.start();
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (window.windowHandle() == nullptr || !window.windowHandle()->isExposed()) return QImage();
  const QRect frame = window.geometry();
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
      .toImage();
}

// Share of the pixels that have exactly this colour.
inline double share(const QImage& image, QRgb colour) {
  if (image.isNull()) return 0;
  qint64 count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) | 0xff000000u) == (colour | 0xff000000u);
  }
  return static_cast<double>(count) / (static_cast<double>(image.width()) * image.height());
}

// Share of the pixels that are light (all channels above 200): text,
// borders, the light default style's backgrounds.
inline double lightShare(const QImage& image) {
  if (image.isNull()) return 0;
  qint64 count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      count += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
    }
  }
  return static_cast<double>(count) / (static_cast<double>(image.width()) * image.height());
}

}  // namespace window_shot
