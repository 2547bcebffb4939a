#include "desktop/configurator/tool_runs.h"

#include <QFile>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_lookup.h"

bool runConfigMigrator(const QString& installFolder, int port) {
  const std::string program = QFile::encodeName(installFolder + "/ServerModules/config_migrator").toStdString();
  const std::vector<std::string> argv = {program, QFile::encodeName(installFolder).toStdString(),
                                         std::to_string(port)};
  logStream(3, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "execute: ", program, " ",
            argv[1], " ", argv[2]);
  auto child = platform::ChildProcess::start(program, argv);
  if (!child) {
    logStream(1, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "couldn't start ", program);
    return false;
  }
  const auto exit = child->wait();
  if (exit) {
    logStream(3, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "exit code: ",
              platform::processExitCode(*exit));
  }
  return true;
}

bool launcherRunning() { return platform::processIdByModuleName(L"ServiceDeck.exe") != 0; }

bool startLauncher(const QString& programFolder) {
  platform::DetachedStart start;
  start.path = QFile::encodeName(programFolder + "/ServiceDeck").toStdString();
  start.argv = {start.path};
  return platform::startDetached(start) != 0;
}
