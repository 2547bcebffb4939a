// Test support: runs tests/simulators/video_server_sim.py on a loopback
// address (simulator_process.h) and talks to its control interface. The
// simulator ends with the object, and on its own when this process goes
// away.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <memory>

#include "tests/support/simulator_process.h"

class SimulatedVideoServer {
 public:
  // Starts the simulator on 127.0.0.x (x picked at random until one binds)
  // and the given port; port 0 takes any free port. Null when it could not
  // be started; why is in *error.
  static std::unique_ptr<SimulatedVideoServer> start(int port, QString* error);
  SimulatedVideoServer(const SimulatedVideoServer&) = delete;
  SimulatedVideoServer& operator=(const SimulatedVideoServer&) = delete;

  const QString& host() const { return process_->host(); }
  int port() const { return process_->port(); }

  // Replaces the simulator's configuration (keys: tables, cameras_state,
  // mode, fault_code, fault_string). May be called from any thread.
  bool configure(const QJsonObject& config);
  // configure, and forget the requests recorded so far.
  bool serve(const QJsonObject& config);
  // Every request recorded so far, oldest first. Any thread.
  QJsonArray requests();
  // The SQL texts of the recorded GetTableData requests. Any thread.
  QStringList sqlRequests();
  // Ends the connections held by mode "silent". Any thread.
  bool release();

  // A port on host that nothing listens on (just now).
  static quint16 closedPort(const QString& host);

 private:
  explicit SimulatedVideoServer(std::unique_ptr<SimulatorProcess> process)
      : process_(std::move(process)) {}
  bool post(const char* path, const QByteArray& body);

  std::unique_ptr<SimulatorProcess> process_;
};
