// The desktop tools' process-wide log: the registry-controlled daily log
// named after the tool, else a fixed log under "./logs" at level 3 with a
// line naming why, else none (a line on standard output says so).
#pragma once

#include <string>

void installToolLog(const std::wstring& name);
