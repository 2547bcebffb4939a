// CameraSheetTool's window on a real X display: drawn in the dark style.
// Run under xvfb-run; the screenshot goes to the file named by the first
// argument.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <cstdlib>

#include "desktop/common/dark_style.h"
#include "desktop/configurator/main_window.h"
#include "tests/support/test_support.h"
#include "tests/support/window_shot.h"

namespace {

QString shotPath;

TEST(ConfiguratorWindow, ShowsTheDarkStyleOnTheDisplay) {
  MainWindow window;
  EXPECT_EQ(window.findChild<QLineEdit*>("leDB_IPAddr")->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(window.login(), QStringLiteral("pelto"));
  EXPECT_EQ(window.size(), QSize(712, 403));
  const QImage shot = window_shot::shoot(window);
  ASSERT_FALSE(shot.isNull()) << "the window was never shown on the display";
  ASSERT_TRUE(shot.save(shotPath));
  // The window's own grey dominates; little is light.
  EXPECT_GT(window_shot::share(shot, qRgb(53, 53, 53)), 0.3);
  EXPECT_GT(window_shot::share(shot, qRgb(42, 42, 42)), 0.005);  // the line edits' Base
  EXPECT_LT(window_shot::lightShare(shot), 0.1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  shotPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("CameraSheetTool.png");
  test_support::TempDir registry;
  setenv("VELMO_REGISTRY_ROOT", registry.file("registry").c_str(), 1);
  setenv("VELMO_LOG_ROOT", registry.file("logs").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  DarkStyleResources resources;
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
