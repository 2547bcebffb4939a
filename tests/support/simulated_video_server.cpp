/*
 * Starts the video server simulator through SimulatorProcess on a random loopback address and then
 * drives it over HTTP. Every control call opens a new httplib client to the host and port the
 * simulator reported and posts JSON to a /_sim/ path, or reads the recorded requests back. The
 * only state shared between calls is the owned process, so start must succeed before anything else
 * can be used.
 */
#include "tests/support/simulated_video_server.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>

namespace {

constexpr int kBindAttempts = 20;

}  // namespace

std::unique_ptr<SimulatedVideoServer> SimulatedVideoServer::start(int port, QString* error) {
  // Port 8082 is the one dialect's port: another 127.0.0.x address than a
  // taken one may still have it free.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    const QString host =
        QStringLiteral("127.0.0.%1").arg(QRandomGenerator::global()->bounded(2, 255));
    bool bindFailed = false;
    std::unique_ptr<SimulatorProcess> process = SimulatorProcess::start(
        QStringLiteral("video_server_sim.py"),
        {QStringLiteral("--address"), host, QStringLiteral("--port"), QString::number(port)},
        error, &bindFailed);
    if (process != nullptr) {
      return std::unique_ptr<SimulatedVideoServer>(new SimulatedVideoServer(std::move(process)));
    }
    // Only a reported bind failure leads to another try. Any other failure ends the search at
    // once, with *error already set.
    if (!bindFailed) return nullptr;
  }
  // After 20 bind failures, *error holds the last BIND-FAILED line.
  return nullptr;
}

bool SimulatedVideoServer::post(const char* path, const QByteArray& body) {
  httplib::Client control(host().toStdString(), port());
  auto result = control.Post(path, body.toStdString(), "application/json");
  // A connection error and any status other than 200 both give false.
  return result && result->status == 200;
}

bool SimulatedVideoServer::configure(const QJsonObject& config) {
  return post("/_sim/config", QJsonDocument(config).toJson(QJsonDocument::Compact));
}

bool SimulatedVideoServer::serve(const QJsonObject& config) {
  // The reset is only sent once the configuration has been accepted.
  return configure(config) && post("/_sim/reset", "{}");
}

bool SimulatedVideoServer::release() { return post("/_sim/release", "{}"); }

QJsonArray SimulatedVideoServer::requests() {
  httplib::Client control(host().toStdString(), port());
  auto result = control.Get("/_sim/requests");
  // On failure the result is an empty array, so sqlRequests then returns an empty list.
  if (!result || result->status != 200) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).array();
}

QStringList SimulatedVideoServer::sqlRequests() {
  QStringList texts;
  for (const QJsonValue& request : requests()) {
    const QJsonObject entry = request.toObject();
    if (entry.value(QStringLiteral("method")).toString() != QLatin1String("GetTableData")) continue;
    // Reads sqlRequest from the first element of params. An absent field gives an empty string.
    texts.append(entry.value(QStringLiteral("params"))
                     .toArray()
                     .at(0)
                     .toObject()
                     .value(QStringLiteral("sqlRequest"))
                     .toString());
  }
  return texts;
}

quint16 SimulatedVideoServer::closedPort(const QString& host) {
  QTcpServer probe;
  // Listening on port 0 takes a free port, which is released again when the probe goes out of
  // scope on return.
  if (!probe.listen(QHostAddress(host))) return 0;
  return probe.serverPort();
}
