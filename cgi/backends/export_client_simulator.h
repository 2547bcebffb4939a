// Test support: the simulators of tests/simulators as child processes on a
// loopback address, and the control interface of the export service's.
//
// Simulators are found under VELMO_SOURCE_DIR (set by ctest), else under the
// source folder this file was built from. Each ends with its object, and on
// its own when this process goes away (its standard input closes).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

// The path of a script of tests/simulators.
QString simulatorPath(const QString& script);

// Runs python3 with the script and arguments to its end (at most one
// minute). False, with the reason in *error, when it did not end with
// status 0.
bool runSimulatorCommand(const QString& script, const QStringList& arguments, QString* error);

// A TCP port of 127.0.0.1 that nobody listens on (a connection is refused).
int unusedLoopbackPort();

class SimulatorProcess {
 public:
  // Starts python3 script arguments... --watch-stdin and waits for its
  // "LISTENING <address> <port>" line. Null, with the reason in *error, when
  // it did not come.
  static std::unique_ptr<SimulatorProcess> start(const QString& script,
                                                 const QStringList& arguments, QString* error);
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

// tests/simulators/export_service_sim.py on 127.0.0.1 and a free port.
class ExportServiceSimulator {
 public:
  static std::unique_ptr<ExportServiceSimulator> start(QString* error);

  std::string host() const { return process_->host().toStdString(); }
  int port() const { return process_->port(); }

  // Merges into the simulator's configuration (see the script).
  bool configure(const nlohmann::json& config);
  // Forgets tasks, requests and configuration.
  bool reset();
  // The API requests so far, oldest first: method, path, query, params,
  // authorization.
  nlohmann::json requests();

 private:
  explicit ExportServiceSimulator(std::unique_ptr<SimulatorProcess> process)
      : process_(std::move(process)) {}
  bool post(const char* path, const std::string& body);

  std::unique_ptr<SimulatorProcess> process_;
};
