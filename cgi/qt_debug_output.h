// Where Qt's debug output of the responder goes.
//
// The web server records a CGI program's standard error as errors, so
// WebCgiGate sends Qt's debug and info messages (the request's variables,
// the answer) to the process log at trace level and nowhere else.
#pragma once

#include <QDebug>

// Sends Qt's debug and info messages to the process log at trace level, and
// nowhere else. Warnings and worse keep Qt's own output. Called once, at
// start.
void routeQtDebugOutput();

// Whether a debug message would be dropped: routed to the trace level
// (routeQtDebugOutput) while no log is installed or that level is off.
bool qtDebugOutputDropped();

// qDebug() for the responder's own messages: when the message would be
// dropped it is not even built, which spares a request Qt's logging set-up.
#define gateDebug()             \
  if (qtDebugOutputDropped()) { \
  } else                        \
    qDebug()
