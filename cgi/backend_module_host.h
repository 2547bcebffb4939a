// The module side of BackendHost (backend_interfaces.h): what every back-end
// module does in its entry point before it builds its object.
#pragma once

#include "cgi/backend_interfaces.h"

// Makes the program's request report and process-wide log this module's
// own. False, changing nothing, when the program was built against another
// interface version.
bool adoptBackendHost(const BackendHost* host);

// Marks a module's entry point: the one symbol a module exports.
#define VELMO_BACKEND_ENTRY extern "C" __attribute__((visibility("default")))
