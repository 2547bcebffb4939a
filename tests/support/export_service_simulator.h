// Test support: tests/simulators/export_service_sim.py on 127.0.0.1 and a
// free port, and its control interface.
#pragma once

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/simulator_process.h"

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
