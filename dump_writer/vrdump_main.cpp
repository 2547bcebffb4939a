// vrdump: writes the minidump of a crashed program that the crash handler
// hands over (see docs/vrdump.md).
#include <string>
#include <vector>

#include "dump_writer/dump_writer.h"
#include "platform/process_info.h"
#include "platform/signal_safe_child.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  // Started by a crash handler, the writer holds the crashed process
  // stopped: it must not outlive the guardian that keeps its limit.
  platform::endWhenGuardianEnds();
  std::vector<std::wstring> tokens;
  for (int i = 1; i < argc; ++i) tokens.push_back(platform::utf8ToWide(argv[i]));
  // Started without arguments, the writer takes its own path for the
  // connection name, as a split of an empty command line gives it.
  if (tokens.empty()) tokens.push_back(platform::currentImagePath());
  return runDumpWriter(tokens);
}
