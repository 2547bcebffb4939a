// bench_qt_floor: the least a Qt CGI program does (its application object
// and a fixed answer), for the start-up benchmark to show what mapping Qt
// Core alone costs per request.
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::fputs("Content-Type: application/json; charset=utf-8\r\nContent-Length: 14\r\n\r\n"
             "{\"State\":\"OK\"}",
             stdout);
  return 0;
}
