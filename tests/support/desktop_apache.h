// Test support: the private Apache instance of tests/desktop/desktop_apache.py
// with a password file of the test's choice. The including test target
// defines VELMO_SOURCE_DIR_DEFAULT and VELMO_BUILD_DIR_DEFAULT (the
// environment's VELMO_SOURCE_DIR and VELMO_BUILD_DIR come first).
#pragma once

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <memory>

// Runs tests/desktop/desktop_apache.py under python3 and keeps it as a child process until
// destruction; the helper's standard output carries the READY line, and its standard error goes
// straight to the test's standard error.
class DesktopApache {
 public:
  // Prepares (and, unless prepareOnly, starts) the instance. Null when it
  // failed; why is in *error.
  static std::unique_ptr<DesktopApache> start(const QString& registryRoot, const QString& passwdFile,
                                              bool prepareOnly, QString* error) {
    std::unique_ptr<DesktopApache> apache(new DesktopApache);
    // An environment variable wins only when it is set and not empty; otherwise the default
    // compiled into the test target is used.
    const char* source = folder("VELMO_SOURCE_DIR", VELMO_SOURCE_DIR_DEFAULT);
    const char* build = folder("VELMO_BUILD_DIR", VELMO_BUILD_DIR_DEFAULT);
    QStringList args{QString(source) + "/tests/desktop/desktop_apache.py",
                     "--bin", QString(build) + "/bin", "--registry", registryRoot,
                     "--passwd-file", passwdFile};
    if (prepareOnly) args << "--prepare-only";
    apache->process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    apache->process_.start("python3", args);
    // The helper gets 10 s to start and 30 s to print its first line.
    if (!apache->process_.waitForStarted(10000) || !apache->process_.waitForReadyRead(30000)) {
      *error = "the Apache instance did not come up: " + apache->process_.errorString();
      return nullptr;
    }
    // The first line must be exactly five space-separated fields: READY, port, folder,
    // configuration file and pid file.
    const QStringList ready = QString::fromUtf8(apache->process_.readLine()).trimmed().split(' ');
    if (ready.size() != 5 || ready[0] != "READY") {
      *error = "unexpected answer of the Apache helper: " + ready.join(' ');
      return nullptr;
    }
    // A port field that is not a number gives 0.
    apache->port_ = ready[1].toInt();
    apache->folder_ = ready[2];
    apache->conf_ = ready[3];
    apache->pidFile_ = ready[4];
    apache->prepareOnly_ = prepareOnly;
    return apache;
  }

  ~DesktopApache() {
    process_.closeWriteChannel();
    // Closing the helper's standard input comes first; the destructor then waits up to 30 s for it
    // to exit and kills it after that.
    if (!process_.waitForFinished(30000)) process_.kill();
    // In prepare-only mode the prepared folder is removed here.
    if (prepareOnly_ && !folder_.isEmpty()) QDir(folder_).removeRecursively();
  }

  int port() const { return port_; }
  const QString& folder() const { return folder_; }
  const QString& conf() const { return conf_; }
  const QString& pidFile() const { return pidFile_; }

 private:
  DesktopApache() = default;

  static const char* folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
  }

  QProcess process_;
  int port_ = 0;
  QString folder_;
  QString conf_;
  QString pidFile_;
  bool prepareOnly_ = false;
};
