// A system error (errno) as the desktop tools' boxes give it: the ones a
// file, a program start or a connection commonly meets (no such file, no
// permission, a folder or link where a file was wanted, a full disk or
// quota, a read-only file system, an input/output error, address in use,
// connection refused or reset, ...) in the operator's language with the
// system's own text in brackets, the others in the system's text alone
// (tool_translation.h loads the language).
//
// REQUIRES: a QCoreApplication.
#pragma once

#include <QString>

QString systemReason(int error);
