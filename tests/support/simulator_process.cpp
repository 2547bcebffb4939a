/*
 * Finds simulator scripts and runs them with the interpreter from pythonProgram. They run either
 * as a one-shot command, whose merged output becomes the error text, or as a long-lived
 * SimulatorProcess. A SimulatorProcess must print its start-up line before each 30-second read
 * wait expires, and its destructor terminates the simulator, killing it if needed.
 */
#include "tests/support/simulator_process.h"

#include "tests/support/python_program.h"

namespace {

constexpr int kStartMs = 30000;
constexpr int kCommandMs = 60000;

}  // namespace

QString simulatorPath(const QString& script) {
  // The environment variable takes precedence over the compiled-in default.
  QByteArray root = qgetenv("VELMO_SOURCE_DIR");
  if (root.isEmpty()) root = VELMO_SOURCE_DIR_DEFAULT;
  return QString::fromLocal8Bit(root) + QStringLiteral("/tests/simulators/") + script;
}

bool runSimulatorCommand(const QString& script, const QStringList& arguments, QString* error) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QString::fromLocal8Bit(test_support::pythonProgram()), QStringList{simulatorPath(script)} + arguments);
  if (!process.waitForFinished(kCommandMs)) {
    *error = process.errorString();
    process.kill();
    // After a kill, waits at most another 30 seconds for the process to end.
    process.waitForFinished(kStartMs);
    return false;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    *error = QString::fromLocal8Bit(process.readAll());
    return false;
  }
  return true;
}

std::unique_ptr<SimulatorProcess> SimulatorProcess::start(const QString& script,
                                                          const QStringList& arguments,
                                                          QString* error, bool* bindFailed) {
  std::unique_ptr<SimulatorProcess> simulator(new SimulatorProcess);
  QProcess& process = simulator->process_;
  // Stderr goes straight to the test's own stderr, and stdout is kept for the start-up line.
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QString::fromLocal8Bit(test_support::pythonProgram()), QStringList{simulatorPath(script)} + arguments +
                                               QStringList{QStringLiteral("--watch-stdin")});
  if (!process.waitForStarted(kStartMs)) {
    *error = process.errorString();
    return nullptr;
  }
  QString line;
  // Each wait allows up to 30 seconds, so a slow, piecemeal line can take longer than that in
  // total.
  while (!line.endsWith(QLatin1Char('\n')) && process.waitForReadyRead(kStartMs)) {
    line += QString::fromUtf8(process.readLine());
  }
  const QStringList words = line.trimmed().split(QLatin1Char(' '));
  // This is also set on success, to false.
  if (bindFailed != nullptr) *bindFailed = words.value(0) == QLatin1String("BIND-FAILED");
  if (words.value(0) != QLatin1String("LISTENING") || words.size() != 3) {
    *error = line.isEmpty() ? QStringLiteral("the simulator said nothing") : line.trimmed();
    return nullptr;
  }
  simulator->host_ = words.at(1);
  simulator->port_ = words.at(2).toInt();
  return simulator;
}

SimulatorProcess::~SimulatorProcess() {
  // Nothing is done when the simulator has already exited.
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(kStartMs)) {
    process_.kill();
    process_.waitForFinished(kStartMs);
  }
}
