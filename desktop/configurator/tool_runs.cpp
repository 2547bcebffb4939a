/*
 * Starts the configuration migration and the launcher as child processes from argument lists.
 * runConfigMigrator checks that the program exists, starts it, waits off the calling thread and
 * turns the exit into a MigrationResult. The launcher functions look a process up by name and
 * start one detached.
 */
#include "desktop/configurator/tool_runs.h"

#include <QFile>
#include <QFileInfo>
#include <optional>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/off_thread.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_lookup.h"

QString configMigratorPath(const QString& installFolder) {
  return installFolder + "/ServerModules/config_migrator";
}

MigrationResult runConfigMigrator(const QString& installFolder, int port) {
  MigrationResult result;
  const QFileInfo file(configMigratorPath(installFolder));
  if (!file.isFile() || !file.isExecutable()) {
    logStream(1, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "no program at ",
              file.filePath());
    result.outcome = MigrationResult::kMissing;
    return result;
  }
  const std::string program = QFile::encodeName(file.filePath()).toStdString();
  const std::vector<std::string> argv = {program, QFile::encodeName(installFolder).toStdString(),
                                         std::to_string(port)};
  logStream(3, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "execute: ", program, " ",
            argv[1], " ", argv[2]);
  auto child = platform::ChildProcess::start(program, argv);
  // The result keeps its default outcome kNotStarted, as it also does below when no exit status
  // comes back.
  if (!child) {
    logStream(1, currentThreadId(), " @ ", "runConfigMigrator", " @ ", "couldn't start ", program);
    return result;
  }
  std::optional<platform::ProcessExit> exit;
  runOffThread([&] { exit = child->wait(); });
  if (!exit) return result;
  logStream(3, currentThreadId(), " @ ", "runConfigMigrator", " @ ",
            "exit code: ", platform::processExitCode(*exit));
  if (exit->exited && exit->exitCode == 0) {
    result.outcome = MigrationResult::kSucceeded;
  } else {
    result.outcome = MigrationResult::kFailed;
    // Only one of the two fields is set on failure. An exit with code 3 gives exitCode 3 and
    // signal 0; a killed run gives exitCode 0 and its signal.
    result.exitCode = exit->exited ? exit->exitCode : 0;
    result.signal = exit->exited ? 0 : exit->signal;
  }
  return result;
}

bool launcherRunning() { return platform::processIdByModuleName(L"ServiceDeck.exe") != 0; }

bool startLauncher(const QString& programFolder) {
  platform::DetachedStart start;
  start.path = QFile::encodeName(programFolder + "/ServiceDeck").toStdString();
  start.argv = {start.path};
  // A 0 from startDetached means nothing was started, for instance when no file is at the path.
  return platform::startDetached(start) != 0;
}
