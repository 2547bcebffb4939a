// Running a program to its end with text on its standard input: how a tool
// hands a secret to another program (htpasswd -i) without putting it on
// the command line, which every user can read in /proc.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// Starts `path` with `argv` (argv[0] included, no shell), writes `input` to
// its standard input, closes it and waits for the end. Standard output goes
// to /dev/null, standard error stays the caller's. Nullopt with errno set
// when the program cannot be started or waited for. A program that ends
// without reading all of its input is not an error here: its exit tells.
std::optional<ProcessExit> runWithInput(const std::string& path,
                                        const std::vector<std::string>& argv,
                                        const std::string& input);

}  // namespace platform
