// The desktop tools' tests: a widget application on Qt's offscreen
// platform, so no display is needed. The process's own registry store and
// logs (what the windows open without being told) live in a temporary
// folder of the run. Run by a user other than root, they give to the user's
// own group what the tools give to the web server's (web_group.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/test_support.h"
#include "tests/support/web_group.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  test_support::TempDir own;
  setenv("VELMO_REGISTRY_ROOT", own.file("registry").c_str(), 1);
  setenv("VELMO_LOG_ROOT", own.file("logs").c_str(), 1);
  test_support::useOwnGroupForWebServerWithoutRoot();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
