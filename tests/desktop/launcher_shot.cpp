// ServiceDeck's window on a real X display: drawn in the dark style, every
// row red when nothing can run. Run under xvfb-run; the screenshot goes to
// the file named by the first argument.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QThread>
#include <cstdlib>

#include "desktop/common/dark_style.h"
#include "desktop/launcher/main_window.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "tests/support/test_support.h"
#include "tests/support/window_shot.h"

namespace {

QString shotPath;

TEST(LauncherWindow, ShowsTheDarkStyleWithItsStateRows) {
  test_support::TempDir dir;
  platform::RegistryStore store(dir.file("registry"));
  platform::LocalServiceManager services(store);
  ServerControl::Config config;
  config.programFolder = QString::fromStdString(dir.file("bin"));  // holds no program
  config.store = &store;
  config.services = &services;
  config.pause = [](int) {};
  MainWindow window(config);
  EXPECT_EQ(window.size(), QSize(598, 302));
  EXPECT_EQ(window.findChild<QLabel*>("lbHttpState")->text(), QString::fromUtf8(" Не запущен "));
  EXPECT_EQ(window.findChild<QComboBox*>("cmbThreads")->count(), 1 + QThread::idealThreadCount());
  const QImage shot = window_shot::shoot(window);
  ASSERT_FALSE(shot.isNull()) << "the window was never shown on the display";
  ASSERT_TRUE(shot.save(shotPath));
  EXPECT_GT(window_shot::share(shot, qRgb(53, 53, 53)), 0.3);
  EXPECT_GT(window_shot::share(shot, qRgb(255, 0, 0)), 0.01);  // the red state labels
  EXPECT_LT(window_shot::lightShare(shot), 0.1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  shotPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("ServiceDeck.png");
  test_support::TempDir logs;
  setenv("VELMO_LOG_ROOT", logs.file("logs").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  DarkStyleResources resources;
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
