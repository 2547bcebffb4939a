#include "cgi/qt_debug_output.h"

#include <atomic>

#include "common/process_log.h"

namespace {

QtMessageHandler g_qtOutput = nullptr;
std::atomic<bool> g_routed{false};

void toTraceLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) {
    // On Windows this is the debugger's channel, silent unless a developer
    // listens; the trace level of the daily log stands in for it.
    if (logEnabledFor(vr_util::Log::Trace))
      logWrite(text.toUtf8().constData(), vr_util::Log::Trace);
    return;
  }
  if (g_qtOutput != nullptr) g_qtOutput(type, context, text);
}

}  // namespace

void routeQtDebugOutput() {
  QtMessageHandler previous = qInstallMessageHandler(toTraceLog);
  if (previous != toTraceLog) g_qtOutput = previous;
  g_routed = true;
}

bool qtDebugOutputDropped() { return g_routed && !logEnabledFor(vr_util::Log::Trace); }
