// The export service's command line (options and defaults:
// docs/export_service.md).
#pragma once

#include <string>
#include <vector>

#include "export_server/settings.h"

namespace exporting {

struct ServiceOptions {
  std::string help_text;  // the option table; only when help was asked for
  bool help = false;
  bool version = false;
  std::string ip = "0.0.0.0";
  int port = 30300;
  unsigned threads = 0;
  ApiSettings api;
  ExportSettings exports;
};

struct ParsedOptions {
  ServiceOptions options;
  std::string error;  // the options library's text of a command-line error
};

// Reads the arguments after the program path (args[0], never parsed).
// Long options take "--", short ones "-" or "/"; values adjacent or in the
// next argument; unique prefixes of long options; unregistered options are
// ignored. On an error the options are the defaults and error holds the
// text.
ParsedOptions parse_options(const std::vector<std::string>& args);

// Empty addresses, zero ports, threads and time-outs take their defaults;
// backslashes of the export directory become "/", an empty one
// "./exporting".
void normalize_options(ServiceOptions& options);

// "Export, addr = ...": one line without the password.
std::string options_summary(const ServiceOptions& options);

// "cli args: " and every argument followed by a blank, with the value of
// the API password option replaced by "***".
std::string argument_line(const std::vector<std::string>& args);

}  // namespace exporting
