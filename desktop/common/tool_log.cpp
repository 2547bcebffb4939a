/*
 * Installs the process-wide logger for a desktop tool. It first tries the logger named after the
 * tool; if that throws, it falls back to one under "./logs" at level 3 and logs why, and if that
 * also throws, it prints the reason to standard output.
 */
#include "desktop/common/tool_log.h"

#include <exception>
#include <iostream>

#include "common/process_log.h"
#include "common/vireo_log.h"

void installToolLog(const std::wstring& name) {
  std::string cause;
  try {
    setProcessLogger(new vr_util::VireoLog(name, true));
    return;
  } catch (const std::exception& error) {
    // The first failure's reason is kept so that the fallback log can name it.
    cause = error.what();
  }
  try {
    setProcessLogger(new vr_util::VireoLog(name, L"./logs", 3, true));
    logStream(1, currentThreadId(), " @ ", "init_logger", " @ ",
              "couldn't create common logger because: ", cause, "\n => info logs will be in ",
              "./logs");
  } catch (const std::exception& error) {
    std::cout << "couldn't create logger because: " << error.what() << std::endl;
  }
}
