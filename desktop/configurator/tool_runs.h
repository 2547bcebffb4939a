// The other programs the configurator runs: the product's configuration
// migration when the HTTP port changes, and the launcher when the operator
// wants it at the end. All start from argument lists, without a shell.
#pragma once

#include <QString>

// How a run of the configuration migration ended.
struct MigrationResult {
  enum Outcome {
    kSucceeded,   // exit code 0
    kMissing,     // no executable file at the program's path
    kNotStarted,  // it could not be started
    kFailed,      // a non-zero exit code, or killed by a signal
  };
  Outcome outcome = kNotStarted;
  int exitCode = 0;  // with kFailed: the exit code, or 0 when killed
  int signal = 0;    // with kFailed: the signal that ended it
};

// The program's path: <install folder>/ServerModules/config_migrator.
QString configMigratorPath(const QString& installFolder);

// Runs the configuration migration with the install folder and the port
// and waits for its end off the calling thread (off_thread.h), so the
// window keeps answering however long it runs.
MigrationResult runConfigMigrator(const QString& installFolder, int port);

// Whether a process with the module name "ServiceDeck.exe" runs (exact
// name, letter case included).
bool launcherRunning();

// Starts <program folder>/ServiceDeck detached; false when it did not start.
bool startLauncher(const QString& programFolder);
