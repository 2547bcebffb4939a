// The back-end tests need an application object (event loops, threads) and
// one fixed time zone without daylight saving (UTC+3).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "MSK-3", 1);
  tzset();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
