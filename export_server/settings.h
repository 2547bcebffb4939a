// What the export service is told at start-up (see service_options.h for
// the command line that fills them).
#pragma once

#include <cstdint>
#include <string>

namespace exporting {

// How the export threads reach the CGI program's archive API.
struct ApiSettings {
  std::string ip = "127.0.0.1";
  int port = 80;
  std::string login;
  std::string password;  // never printed or logged
  int64_t timeout = 10;  // seconds: the deadline of the whole archive answer
};

// Where and how exports are written.
struct ExportSettings {
  int64_t timeout = 10;  // seconds: send and receive time-out of the media connection
  std::string dir;       // folder of the output files
};

}  // namespace exporting
