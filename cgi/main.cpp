// WebCgiGate: started by the web server once per request (CGI). Serves the
// one request and always answers; the exit code is 0.
#include <malloc.h>

#include <QCoreApplication>

#include "cgi/web_cgi_gate.h"
#include "common/crash_handler.h"
#include "common/product_install.h"
#include "platform/cpu_placement.h"

int main(int argc, char** argv) {
  // One request on the main thread, the log's watcher asleep beside it:
  // staying on the CPU the process was started on spares every memory-map
  // change a cross-CPU flush (cpu_placement.h).
  platform::keepToCurrentCpu();
  // The watcher allocates little and only when a log value changes: it
  // shares the main thread's heap rather than having the C library map a
  // heap of its own for it at its first allocation (a 64 MiB reservation,
  // trimmed, and its first pages), which every request would pay.
  mallopt(M_ARENA_MAX, 1);
  QCoreApplication application(argc, argv);
  routeQtDebugOutput();

  CrashDumpSettings crash;
  crash.fullDump = true;
  crash.appName = QCoreApplication::applicationName().toStdWString();
  installCrashHandler(crash);
  // One request per process: the log, its settings and its watcher share
  // one product lookup instead of making four.
  vr_util::lookUpProductOncePerProcess();

  {
    WebCgiGate gate;
    gate.registerRoutes();
    if (gate.processEnvironment()) gate.dispatch();
    gate.respond();
  }
  return 0;
}
