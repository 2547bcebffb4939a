// The whole run of clip_export_server: crash hand-over, process log, command
// line, then the HTTP API until SIGINT or SIGTERM. The export run is given,
// so that tests can build the service around a stand-in.
//
// Exit codes: 0 after help, version or a stop; 1 when the listen address
// cannot be bound or the server fails; 2 on a command-line error.
#pragma once

#include "export_server/workers.h"

namespace exporting {

// The API password may come from this environment variable instead of the
// command line, where other users of the machine could read it.
constexpr const char kPasswordVariable[] = "CLIP_EXPORT_API_PASSW";

int run_service(int argc, char** argv, ExportRun run);

}  // namespace exporting
