/*
 * Runs the Python database-service simulator as a child process on a random loopback address and
 * drives it over HTTP. start launches the script and reads its first output line. It keeps the
 * process only when that line announces LISTENING with a host and port. Later calls post
 * configuration, reset or release commands to that host and port and fetch the request log. The
 * destructor stops the process.
 */
#include "cgi/backends/simulated_video_server.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>

namespace {

// The wait used for process start, for each read of the first line, and for each shutdown step.
constexpr int kStartMs = 15000;
constexpr int kBindAttempts = 20;

// The VELMO_SOURCE_DIR environment variable overrides the build-time source root.
QString simulatorPath() {
  QByteArray root = qgetenv("VELMO_SOURCE_DIR");
  if (root.isEmpty()) root = VELMO_SOURCE_DIR_DEFAULT;
  return QString::fromLocal8Bit(root) + QStringLiteral("/tests/simulators/video_server_sim.py");
}

}  // namespace

std::unique_ptr<SimulatedVideoServer> SimulatedVideoServer::start(int port, QString* error) {
  // Each attempt builds a new server on a random loopback host whose last octet is between 2 and
  // 254. A failed attempt's object is destroyed when the iteration ends, which stops its process.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    std::unique_ptr<SimulatedVideoServer> server(new SimulatedVideoServer);
    const QString host =
        QStringLiteral("127.0.0.%1").arg(QRandomGenerator::global()->bounded(2, 255));
    server->process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server->process_.start(
        QStringLiteral("python3"),
        {simulatorPath(), QStringLiteral("--address"), host, QStringLiteral("--port"),
         QString::number(port), QStringLiteral("--watch-stdin")});
    if (!server->process_.waitForStarted(kStartMs)) {
      *error = server->process_.errorString();
      return nullptr;
    }
    QString line;
    // Reads until a full line arrives; a process that stays silent for kStartMs ends the loop with
    // a partial or empty line.
    while (!line.endsWith(QLatin1Char('\n')) && server->process_.waitForReadyRead(kStartMs)) {
      line += QString::fromUtf8(server->process_.readLine());
    }
    const QStringList words = line.trimmed().split(QLatin1Char(' '));
    // Only "LISTENING host port", exactly three words, is accepted. Host and port come from the
    // line rather than the arguments, so port 0 yields whatever port the simulator picked.
    if (words.value(0) == QLatin1String("LISTENING") && words.size() == 3) {
      server->host_ = words.at(1);
      server->port_ = words.at(2).toInt();
      return server;
    }
    *error = line.isEmpty() ? QStringLiteral("the simulator said nothing") : line.trimmed();
    // Only a BIND-FAILED answer retries with another host, and any other answer ends start at
    // once; after the last failed attempt, error holds the last line.
    if (words.value(0) != QLatin1String("BIND-FAILED")) return nullptr;
  }
  return nullptr;
}

SimulatedVideoServer::~SimulatedVideoServer() {
  if (process_.state() == QProcess::NotRunning) return;
  // A polite terminate comes first; kill is used only if the process has not exited within
  // kStartMs.
  process_.terminate();
  if (!process_.waitForFinished(kStartMs)) {
    process_.kill();
    process_.waitForFinished(kStartMs);
  }
}

bool SimulatedVideoServer::post(const char* path, const QByteArray& body) {
  // A new control connection is made for every call; success needs a 200 answer, and a failed
  // connection gives false.
  httplib::Client control(host_.toStdString(), port_);
  auto result = control.Post(path, body.toStdString(), "application/json");
  return result && result->status == 200;
}

bool SimulatedVideoServer::configure(const QJsonObject& config) {
  return post("/_sim/config", QJsonDocument(config).toJson(QJsonDocument::Compact));
}

bool SimulatedVideoServer::serve(const QJsonObject& config) {
  // The && skips the reset when configure fails.
  return configure(config) && post("/_sim/reset", "{}");
}

bool SimulatedVideoServer::release() { return post("/_sim/release", "{}"); }

QJsonArray SimulatedVideoServer::requests() {
  httplib::Client control(host_.toStdString(), port_);
  auto result = control.Get("/_sim/requests");
  // A transport failure or a non-200 status gives an empty array, and so does a body that is not a
  // JSON array.
  if (!result || result->status != 200) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).array();
}

QStringList SimulatedVideoServer::sqlRequests() {
  QStringList texts;
  for (const QJsonValue& request : requests()) {
    const QJsonObject entry = request.toObject();
    // Only GetTableData calls are kept, taking params[0].sqlRequest from each; any missing piece
    // reads as an empty string.
    if (entry.value(QStringLiteral("method")).toString() != QLatin1String("GetTableData")) continue;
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
  // Binds an OS-chosen port on host and returns it; the probe closes on return, so nothing listens
  // there afterwards. Returns 0 when binding fails.
  if (!probe.listen(QHostAddress(host))) return 0;
  return probe.serverPort();
}
