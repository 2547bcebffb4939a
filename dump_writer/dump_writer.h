// `vrdump`'s run: wait for the crash handler's start event, read the
// hand-over block and write the minidump of the crashed process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/crash_block.h"
#include "common/log.h"
#include "dump_writer/dump_options.h"

// The writer's own log, opened first of all: ./logs/vrdump/<date>/<pid>.log
// under the current folder (which the crash handler passes on), level 3.
// Null when it cannot be set up; a log whose file did not open is returned
// as it is and never installed.
std::unique_ptr<vr_util::Log> openWriterLog();

// The whole run over the command-line tokens (the program name not among
// them); returns the exit code.
int runDumpWriter(const std::vector<std::wstring>& tokens);

// The dump steps on a hand-over block: move the log when the block names a
// log path, log the info text, stop the crashed process, write the dump
// file (complete under its name, or not at all). True when the dump was
// written.
bool writeDump(const DumpParams& params, const DumpOptions& options);

// "Target process additional info:" lines of the info text: comma-separated
// items, trimmed, empty ones dropped, each as a tab and the item, with a
// line feed after every item that a comma follows.
std::string infoLines(const std::wstring& info);
