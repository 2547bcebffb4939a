// Windows command lines: the stand-in for CommandLineToArgvW.
//
// Where the system builds one command line text for a program it starts,
// the text is split here with the rules CommandLineToArgvW applies, and the
// program is started with the resulting argument list (no shell is
// involved, see process.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits `commandLine` as CommandLineToArgvW does:
// - the first token is a program name: a leading double quote runs to the
//   next double quote with no escapes, otherwise it ends at the first blank
//   or tab;
// - the other tokens are separated by blanks and tabs outside double
//   quotes; 2n backslashes before a double quote give n backslashes and the
//   quote opens or closes a quoted part, 2n+1 give n backslashes and a
//   literal quote; backslashes elsewhere are literal; a doubled quote inside
//   a quoted part gives a literal quote and ends the part;
// - an empty text gives one token, the running program's own path.
std::vector<std::wstring> commandLineToArgv(std::wstring_view commandLine);

}  // namespace platform
