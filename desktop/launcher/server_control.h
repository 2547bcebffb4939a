// ServerControl: what the launcher does for its four servers, without the
// window: the refresh of their states, the starts in order, and the stops.
//
//   HTTP server    the service "Velmo_Http_Sserver" (service.h)
//   export service <program folder>/clip_export_server, detached; Ctrl+C
//   light server   <VireoVideoLite's install folder>/core_server, detached;
//                  stopped with the XML-RPC call CloseApplication
//                  (a running capture_driver counts as it running)
//   RTSP server    <program folder>/stream_server, detached; Ctrl+C
//
// The export service and the RTSP server count as running, and are stopped,
// only as this user's copies of the programs in the program folder: a
// program of the same name elsewhere, or another user's, is not ours. The
// light server and its companions are found by name alone (the light server
// serves the whole machine on one port and is stopped through that port).
//
// Programs start from argument lists without a shell. The export service's
// API password is handed over in its environment (CLIP_EXPORT_API_PASSW),
// never on its command line, and no password is logged. The RTSP server
// takes its login and password as options ("--login", "--password"), as
// that program expects.
//
// Settings are read afresh for every start (settings_key.h), with this
// tool's defaults: GlobalPassword the default password, GlobalLogin
// "kesto947" for the export service and "pelto" for the RTSP server,
// GlobalPort 80, GlobalIPAddres "127.0.0.1", ArchiveServerAddress
// "127.0.0.1", ArchiveServerPort 30300, InstallPath the program folder.
//
// A program is checked and started under its start lock (the lock of its
// program file in the store's lock folder, StartLock::programLockFile): two
// launchers of the store's owner that start at once start it once. A lock
// that another starter holds for longer than Config::startLockWaitMs (a
// launcher stopped in a debugger) refuses the start, and *why says so. A
// start of the HTTP server's service that another process keeps out of the
// store for longer than LocalServiceManager::kStartLockWaitMs is refused,
// and *why names the store and that process. A lock that cannot be taken
// for another reason (a lock folder or file that is refused, or cannot be
// made) refuses the start too, program or service: the log and *why name
// the lock folder (or file) and the reason; no copy is started on a guess.
// Only another user than the store's owner, who has no lock of the
// owner's to take, starts without it, and the log says so.
//
// REQUIRES: a QCoreApplication. Everything runs on the calling (GUI) thread
// but the service manager's starts and stops (their store writes and their
// wait for the store's start lock), which run on a thread of their own
// (off_thread.h). Every wait is spent in a local event loop, so the window
// keeps painting and answering (its caller disables the window's controls
// meanwhile: the operator's input meets only disabled ones): the fixed
// pauses of each start and stop, the HTTP server's service waits (the polls
// of service.h, up to the service's wait hint), those starts and stops, the
// program start locks, and the wait for the light server's answer (at most
// lightServerTimeoutMs). A refresh (checkState without doStart) may run
// inside such a wait, from a timer.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/start_lock.h"

class ServerControl {
 public:
  struct Config {
    QString programFolder;
    QString webServiceName = QStringLiteral("Velmo_Http_Sserver");
    QString lightServerHost = QStringLiteral("127.0.0.1");
    int lightServerPort = 8086;
    // How long the light server has to answer CloseApplication.
    int lightServerTimeoutMs = 5000;
    platform::RegistryStore* store = &platform::RegistryStore::instance();
    platform::ServiceControlManager* services = &platform::localServiceManager();
    // The fixed pauses (ms) between an action and its check; by default
    // they wait in a local event loop, so the window keeps answering.
    std::function<void(int ms)> pause;
    // The warning shown when the light server may not be stopped.
    std::function<void(const QString& title, const QString& text)> warn;
    // Called as soon as the export service's process has started, before
    // the start checks it (whatever start it is): a watch of its end
    // begins there.
    std::function<void(uint32_t pid)> exportStarted;
    // How long a start waits, in the event loop, for the end of a program
    // found not running whose process has begun to end but has not ended
    // (its main thread ended while others run, or it is stuck in its exit).
    int endWaitMs = 1000;
    // How long a start waits, in the event loop, for a program's start lock
    // that another starter holds.
    int startLockWaitMs = 5000;
  };

  struct States {
    bool configSet = false;
    bool web = false;
    // Why the web service's state cannot be read, for the operator (its
    // process is another user's); empty when it can.
    QString webUnknown;
    bool exportService = false;
    bool light = false;
    bool stream = false;
  };

  static constexpr const char* kPasswordVariable = "CLIP_EXPORT_API_PASSW";

  explicit ServerControl(Config config);
  ~ServerControl();
  ServerControl(ServerControl&&) noexcept;
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // One of the fixed pauses (Config::pause).
  void pause(int ms) { config_.pause(ms); }

  // Refreshes every row; with doStart, starts each server that does not run,
  // in the order HTTP server, export service, light server, RTSP server;
  // once `halted` answers true (checked before each start), nothing more is
  // started. `threads` > 0 adds "--threads" to the export service's start.
  States checkState(bool doStart, int threads = 0, const std::function<bool()>& halted = {});

  bool configIsSet() const;
  // The settings key's file when it is damaged (its values then read as the
  // defaults, and the starts use those); empty when it is not.
  QString damagedSettingsFile() const;
  bool httpRunning() const;
  // Why the web service's state cannot be read (webUnknown); empty when it
  // can, and when the service is not defined.
  QString webStateUnknown() const;
  // Any process of that module name on the machine.
  static bool processRunning(const QString& moduleName);
  // This user's process of the program folder's program of that name.
  bool ownProgramRunning(const QString& moduleName) const;
  // Its process id; 0 when it does not run.
  uint32_t ownProgramId(const QString& moduleName) const;
  // For the operator: the last lines of the export service's daily log of
  // that process, or where that log is missing.
  QString exportServiceLog(uint32_t pid) const;

  // How a program this control started ended, and how long it ran (from
  // its own start to its end); nullopt while it runs, and for a process it
  // did not start.
  struct ProgramEnd {
    platform::ProcessExit exit;
    qint64 ranMs = 0;
  };
  std::optional<ProgramEnd> programEnd(uint32_t pid) const;
  // "завершилась с кодом 1", "прервана сигналом 9 (SIGKILL)", or
  // "завершилась" when not known (of a program); "завершился", "прерван"
  // of a server.
  static QString howItEnded(const std::optional<platform::ProcessExit>& end, bool ofServer = false);

  // Each answers whether the server runs afterwards; when it does not and
  // `why` is given, *why says what failed, for the operator.
  bool startHTTPSrv(bool start, QString* why = nullptr);
  bool startArcSrv(int threads, QString* why = nullptr);
  bool startRTSPSrv(QString* why = nullptr);
  bool startVRLSrv(QString* why = nullptr);
  // False when the operator client runs (after the warning; *why stays
  // empty) or the light server did not answer within its time-out, refused
  // the call or gave an answer that cannot be read (*why says how, with the
  // parser's reason).
  bool stopVRLSrv(QString* why = nullptr);
  // Ctrl+C to this user's program of the program folder with this module
  // name; only logs when it is not found. The stop is recorded for the
  // other windows (stopAsked).
  void stopProgram(const QString& moduleName);
  // Whether the last stop asked of the program folder's program of that
  // module name, by any window of the store's owner, was one of process
  // `pid`.
  bool stopAsked(const QString& moduleName, uint32_t pid) const;

  // The export service's start: its argument list and the environment
  // entries it gets.
  struct Start {
    QStringList argv;
    QStringList environment;
  };
  Start exportServiceStart(int threads) const;
  Start rtspServerStart() const;

 private:
  struct EndSlot;

  void checkArgsForExporter() const;
  // The file of a program file's start lock (in the store's lock folder).
  std::string lockFile(const QString& program) const;
  // Where stopProgram records its stops; empty when the program is missing.
  std::string stopRecordFile(const QString& moduleName) const;
  // The start lock of a program file, waited for in the event loop at most
  // Config::startLockWaitMs.
  platform::StartLock startLock(const QString& program) const;
  // Whether `lock` not held refuses this start (another starter holds it,
  // or it cannot be taken for another reason): the log and *why then say
  // so and name the holder or the lock folder.
  bool lockRefused(const platform::StartLock& lock, const QString& program, const char* scope,
                   QString* why) const;
  // The started process's id; 0 when it could not be started.
  uint32_t startedProgram(const Start& start, const QString& workingFolder, const char* scope,
                          QString* why);
  // A program that started but does not run a moment later has ended: *why
  // says how.
  bool runsAfterStart(bool running, uint32_t pid, const QString& program, QString* why) const;

  Config config_;
  // Of each program started, by pid: its end, as its reaping saw it.
  std::map<uint32_t, std::shared_ptr<EndSlot>> ends_;
};
