// The other programs the configurator runs: the product's configuration
// migration when the HTTP port changes, and the launcher when the operator
// wants it at the end. All start from argument lists, without a shell.
#pragma once

#include <QString>

// Runs <install folder>/ServerModules/config_migrator with the install
// folder and the port, and waits for it. False when it could not run; its
// exit code is only logged.
bool runConfigMigrator(const QString& installFolder, int port);

// Whether a process with the module name "ServiceDeck.exe" runs (exact
// name, letter case included).
bool launcherRunning();

// Starts <program folder>/ServiceDeck detached; false when it did not start.
bool startLauncher(const QString& programFolder);
