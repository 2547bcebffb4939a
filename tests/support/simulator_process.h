// Test support: the simulators of tests/simulators as child processes.
//
// Every simulator speaks one start-up protocol (sim_runner.py): once bound
// it prints "LISTENING <address> <port>", or "BIND-FAILED <reason>" and
// exits; with --watch-stdin it ends when its standard input closes, so it
// never outlives the test process. Simulators are found under
// VELMO_SOURCE_DIR (set by ctest), else under the source folder this file
// was built from.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// The path of a script of tests/simulators.
QString simulatorPath(const QString& script);

// Runs python3 with the script and arguments to its end (at most one
// minute). False, with the reason in *error, when it did not end with
// status 0.
bool runSimulatorCommand(const QString& script, const QStringList& arguments, QString* error);

class SimulatorProcess {
 public:
  // Starts python3 script arguments... --watch-stdin and waits for its
  // "LISTENING <address> <port>" line. Null, with the reason in *error, when
  // it did not come; *bindFailed (when given) tells whether the simulator
  // reported that its address could not be bound.
  static std::unique_ptr<SimulatorProcess> start(const QString& script,
                                                 const QStringList& arguments, QString* error,
                                                 bool* bindFailed = nullptr);
  // Ends the simulator (SIGTERM, then SIGKILL).
  ~SimulatorProcess();
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  const QString& host() const { return host_; }
  int port() const { return port_; }

 private:
  SimulatorProcess() = default;

  QProcess process_;
  QString host_;
  int port_ = 0;
};
