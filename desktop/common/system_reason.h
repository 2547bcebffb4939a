// A system error (errno) as the desktop tools' boxes give it: the common
// ones (no such file, no permission, address in use, connection refused,
// a full disk or quota, a read-only file system)
// in the operator's language with the system's own text in brackets, the
// others in the system's text alone (tool_translation.h loads the
// language).
//
// REQUIRES: a QCoreApplication.
#pragma once

#include <QString>

QString systemReason(int error);
