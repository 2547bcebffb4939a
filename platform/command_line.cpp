#include "platform/command_line.h"

#include "platform/process_info.h"

namespace platform {
namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The program name takes no escapes: a quoted name ends at the next quote,
// a plain one at the first blank.
size_t readProgramName(std::wstring_view text, std::wstring& name) {
  size_t i = 0;
  if (!text.empty() && text[0] == L'"') {
    i = 1;
    while (i < text.size() && text[i] != L'"') name += text[i++];
    if (i < text.size()) ++i;  // the closing quote
  } else {
    while (i < text.size() && !isBlank(text[i])) name += text[i++];
  }
  return i;
}

// Reads one argument starting at `i`; returns the position after it.
size_t readArgument(std::wstring_view text, size_t i, std::wstring& arg) {
  int quotes = 0;  // 1 while inside a quoted part
  size_t backslashes = 0;
  while (i < text.size()) {
    const wchar_t c = text[i];
    if (isBlank(c) && quotes == 0) break;
    if (c == L'\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c != L'"') {
      arg += c;
      backslashes = 0;
      ++i;
      continue;
    }
    // A quote: the backslashes before it are halved.
    arg.erase(arg.size() - backslashes / 2 - (backslashes % 2));
    if (backslashes % 2 == 0) {
      ++quotes;
    } else {
      arg += L'"';
    }
    backslashes = 0;
    ++i;
    // Further quotes right after it: every third one of the run, counting
    // an opening quote, is a literal quote.
    while (i < text.size() && text[i] == L'"') {
      if (++quotes == 3) {
        arg += L'"';
        quotes = 0;
      }
      ++i;
    }
    if (quotes == 2) quotes = 0;
  }
  return i;
}

size_t skipBlanks(std::wstring_view text, size_t i) {
  while (i < text.size() && isBlank(text[i])) ++i;
  return i;
}

}  // namespace

std::vector<std::wstring> commandLineToArgv(std::wstring_view commandLine) {
  if (commandLine.empty()) return {currentImagePath()};
  std::vector<std::wstring> args(1);
  size_t i = skipBlanks(commandLine, readProgramName(commandLine, args[0]));
  while (i < commandLine.size()) {
    args.emplace_back();
    i = skipBlanks(commandLine, readArgument(commandLine, i, args.back()));
  }
  return args;
}

}  // namespace platform
