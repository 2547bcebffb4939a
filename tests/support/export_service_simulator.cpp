#include "tests/support/export_service_simulator.h"

#include <httplib.h>

std::unique_ptr<ExportServiceSimulator> ExportServiceSimulator::start(QString* error) {
  std::unique_ptr<SimulatorProcess> process =
      SimulatorProcess::start(QStringLiteral("export_service_sim.py"),
                              {QStringLiteral("--address"), QStringLiteral("127.0.0.1")}, error);
  if (!process) return nullptr;
  return std::unique_ptr<ExportServiceSimulator>(new ExportServiceSimulator(std::move(process)));
}

bool ExportServiceSimulator::post(const char* path, const std::string& body) {
  httplib::Client control(host(), port());
  auto result = control.Post(path, body, "application/json");
  return result && result->status == 200;
}

bool ExportServiceSimulator::configure(const nlohmann::json& config) {
  return post("/_sim/config", config.dump());
}

bool ExportServiceSimulator::reset() { return post("/_sim/reset", "{}"); }

nlohmann::json ExportServiceSimulator::requests() {
  httplib::Client control(host(), port());
  auto result = control.Get("/_sim/requests");
  // A failed or non-200 request yields an empty array rather than an error.
  if (!result || result->status != 200) return nlohmann::json::array();
  // nlohmann::json::parse throws when the body is not valid JSON.
  return nlohmann::json::parse(result->body);
}
