#include "desktop/launcher/server_control.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLocale>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "common/scope_trace.h"
#include "common/vireo_log.h"
#include "desktop/common/off_thread.h"
#include "desktop/common/settings_key.h"
#include "desktop/common/system_reason.h"
#include "desktop/common/text_call.h"
#include "desktop/launcher/process_end_watch.h"
#include "desktop/launcher/service.h"
#include "platform/console_ctrl.h"
#include "platform/detached_process.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/process_lookup.h"
#include "platform/registry_settings.h"
#include "platform/start_lock.h"

namespace sv = settings_values;

namespace {

constexpr int kInfo = 3;

template <class... Ts>
void log(int level, const char* scope, const Ts&... pieces) {
  logStream(level, currentThreadId(), " @ ", scope, " @ ", pieces...);
}

std::string local(const QString& text) { return QFile::encodeName(text).toStdString(); }

void tell(QString* why, const QString& text) {
  if (why != nullptr) *why = text;
}

// What a failed start's program wrote last, for a quote: its last line, or
// its last two when the last continues the one before (which ends with a
// colon, as Apache's "AH00526: Syntax error on line 5 of ...:" and the
// reason on its own line below it). `lines` holds no empty line.
QString lastWords(const QStringList& lines, bool* twoLines) {
  *twoLines = lines.size() >= 2 && lines[lines.size() - 2].endsWith(QLatin1Char(':'));
  if (lines.isEmpty()) return QString();
  const QString last = withoutClosingStop(lines.last());
  return *twoLines ? lines[lines.size() - 2] + " " + last : last;
}

// A stopped service whose start failed: how its program ended, when that is
// known, and the last words it wrote; that it still runs, when it does (and
// whether this window ended it); else
// why the program could not be run (startError, an errno), when that is
// known.
QString serviceStartFailure(const QString& service, const std::optional<platform::ProcessExit>& end,
                            bool stillRuns, bool ended, const QStringList& lines, int startError) {
  if (!end && !stillRuns && startError != 0) {
    return QString::fromUtf8("Служба %1 не запустилась: не удалось запустить её программу: %2.")
        .arg(service, systemReason(startError));
  }
  QString text = QString::fromUtf8("Служба %1 не запустилась: её программа ").arg(service);
  if (!end && stillRuns) {
    text += ended ? QString::fromUtf8("ещё работала, но служба не перешла в рабочее состояние; её "
                                      "запуск прерван.")
                  : QString::fromUtf8("ещё работает, но служба не перешла в рабочее состояние.");
  } else {
    text += ServerControl::howItEnded(end) + QString::fromUtf8(" сразу после запуска.");
  }
  bool twoLines = false;
  if (const QString words = lastWords(lines, &twoLines); !words.isEmpty()) {
    text += (twoLines ? QString::fromUtf8(" Последние строки её вывода: «%1».")
                      : QString::fromUtf8(" Последняя строка её вывода: «%1»."))
                .arg(words);
  }
  return text;
}

// The last lines (at most `count`, from its last 4 KiB) of the daily log of
// process `pid` of the program whose log is named `logName`:
// <root>/<log name>/<YYYY-MM-DD>/[<base>_]<pid>.log (vireo_log.h); empty
// with *folder set to the day's folder when there is none.
QString lastLogLines(const QString& root, const QString& logName, uint32_t pid, int count,
                     QString* folder) {
  const QDir day(root + "/" + logName + "/" + QDate::currentDate().toString("yyyy-MM-dd"));
  *folder = day.path();
  const QString own = QString::number(pid) + ".log";
  for (const QString& name : day.entryList({"*" + own}, QDir::Files)) {
    if (name != own && !name.endsWith("_" + own)) continue;
    QFile file(day.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    file.seek(std::max<qint64>(0, file.size() - 4096));
    QStringList read = QString::fromLocal8Bit(file.readAll()).split('\n');
    if (file.size() > 4096 && !read.isEmpty()) read.removeFirst();  // cut by the seek
    // The log ends its lines with CR LF; the rules that frame its session
    // and day banners say nothing.
    QStringList lines;
    for (QString& line : read) {
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      if (!line.isEmpty() && !QString(line).remove(QLatin1Char('-')).isEmpty()) lines << line;
    }
    return lines.mid(std::max(0, static_cast<int>(lines.size()) - count)).join('\n');
  }
  return QString();
}

// What is wrong with a start lock that could not be taken (not for a
// holder): for the log and for the operator.
std::string lockFlawLogText(platform::StartLock::Flaw flaw, int error) {
  using Flaw = platform::StartLock::Flaw;
  switch (flaw) {
    case Flaw::kNotOwner:
      return "the store's locks are its owner's";
    case Flaw::kLink:
      return "a link stands there";
    case Flaw::kNotFolder:
      return "not a folder";
    case Flaw::kNotFile:
      return "not a plain file";
    case Flaw::kOtherOwner:
      return "another user's than the store's owner";
    case Flaw::kOpenToOthers:
      return "open to others than the store's owner";
    case Flaw::kOtherNames:
      return "it has other names (hard links)";
    case Flaw::kNone:
      break;
  }
  return std::strerror(error);
}

QString lockFlawText(platform::StartLock::Flaw flaw, int error) {
  using Flaw = platform::StartLock::Flaw;
  switch (flaw) {
    case Flaw::kNotOwner:
      return QString::fromUtf8("блокировки хранилища принадлежат его владельцу");
    case Flaw::kLink:
      return QString::fromUtf8("на её месте стоит ссылка");
    case Flaw::kNotFolder:
      return QString::fromUtf8("это не папка");
    case Flaw::kNotFile:
      return QString::fromUtf8("это не обычный файл");
    case Flaw::kOtherOwner:
      return QString::fromUtf8("она принадлежит другому пользователю, не владельцу хранилища");
    case Flaw::kOpenToOthers:
      return QString::fromUtf8("она открыта не только владельцу хранилища");
    case Flaw::kOtherNames:
      return QString::fromUtf8("у файла есть другие имена (жёсткие ссылки)");
    case Flaw::kNone:
      break;
  }
  return systemReason(error);
}

// A pause that keeps the window answering: timers, repaints and the window
// manager's pings and closes are served. The operator's clicks and keys
// reach only the disabled rows and buttons (the window disables them for
// every start and stop), which drop them; a close is taken in at once, so
// that the step under way is the last.
void pauseServingEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

// The end of one started program, written by the thread that reaps it.
struct ServerControl::EndSlot {
  std::mutex mutex;
  std::optional<ProgramEnd> end;
};

ServerControl::ServerControl(Config config) : config_(std::move(config)) {
  if (!config_.pause) config_.pause = pauseServingEvents;
  if (!config_.warn) config_.warn = [](const QString&, const QString&) {};
}

ServerControl::~ServerControl() = default;
ServerControl::ServerControl(ServerControl&&) noexcept = default;

ServerControl::States ServerControl::checkState(bool doStart, int threads,
                                               const std::function<bool()>& halted) {
  const auto starting = [&] { return doStart && !(halted && halted()); };
  States states;
  states.configSet = configIsSet();
  states.web = httpRunning();
  if (!states.web) states.webUnknown = webStateUnknown();
  states.web = states.web || (starting() && startHTTPSrv(true));
  states.exportService =
      ownProgramRunning("clip_export_server.exe") || (starting() && startArcSrv(threads));
  states.light = processRunning("core_server.exe") || processRunning("capture_driver.exe") ||
                 (starting() && startVRLSrv());
  states.stream = ownProgramRunning("stream_server.exe") || (starting() && startRTSPSrv());
  return states;
}

bool ServerControl::configIsSet() const {
  return !SettingsKey(*config_.store).text(sv::kDataBaseServerAddr, QString()).isEmpty();
}

QString ServerControl::damagedSettingsFile() const {
  const SettingsKey key(*config_.store);
  return key.damaged() ? key.file() : QString();
}

bool ServerControl::httpRunning() const {
  Service service(config_.webServiceName, *config_.services);
  return service.open() && service.status() == ServiceState::Running;
}

QString ServerControl::webStateUnknown() const {
  platform::ServiceStatus status;
  errno = 0;
  if (config_.services->queryStatus(config_.webServiceName.toStdWString(), &status) ||
      errno != EACCES) {
    return QString();
  }
  const QString unread =
      QString::fromUtf8("Состояние службы %1 не удалось прочитать: ").arg(config_.webServiceName);
  return status.processId != 0
             ? unread + QString::fromUtf8("её процесс %1 недоступен этому пользователю: %2.")
                            .arg(status.processId)
                            .arg(systemReason(EACCES))
             : unread + systemReason(EACCES) + ".";
}

bool ServerControl::processRunning(const QString& moduleName) {
  return platform::processIdByModuleName(moduleName.toStdWString()) != 0;
}

uint32_t ServerControl::ownProgramId(const QString& moduleName) const {
  return platform::processIdByModuleName(moduleName.toStdWString(),
                                         config_.programFolder.toStdWString(),
                                         static_cast<uint32_t>(::getuid()));
}

bool ServerControl::ownProgramRunning(const QString& moduleName) const {
  return ownProgramId(moduleName) != 0;
}

// Beside the program's start lock, where only the store's owner reaches: the
// process of the last stop asked of it, by any window.
std::string ServerControl::stopRecordFile(const QString& moduleName) const {
  QString program = config_.programFolder + "/" + moduleName;
  if (program.endsWith(QLatin1String(".exe"))) program.chop(4);
  const std::string lock = lockFile(program);
  return lock.empty() ? lock : lock + ".stop";
}

bool ServerControl::stopAsked(const QString& moduleName, uint32_t pid) const {
  const std::string file = stopRecordFile(moduleName);
  if (file.empty()) return false;
  const std::optional<std::string> text = platform::StartLock::readFileBeside(file);
  return text && *text == std::to_string(pid);
}

uint32_t ServerControl::startedProgram(const Start& start, const QString& workingFolder,
                                       const char* scope, QString* why) {
  const QString& program = start.argv.first();
  platform::DetachedStart detached;
  detached.path = local(program);
  for (const QString& arg : start.argv) detached.argv.push_back(local(arg));
  for (const QString& entry : start.environment) detached.environment.push_back(local(entry));
  detached.workingFolder = local(workingFolder);
  // Written while the ended program is still a zombie that holds its start
  // time: how long it ran is exact, however late the window looks.
  auto slot = std::make_shared<EndSlot>();
  detached.onEnd = [slot](uint32_t pid, const platform::ProcessExit& exit) {
    const qint64 ran = platform::processRunningMs(pid);
    const std::lock_guard<std::mutex> lock(slot->mutex);
    slot->end = ProgramEnd{exit, ran};
  };
  const uint32_t pid = platform::startDetached(detached);
  if (pid == 0) {
    const int error = errno;
    log(1, scope, "couldn't start: ", program, ": ", std::strerror(error));
    tell(why, QString::fromUtf8("Не удалось запустить %1: %2.").arg(program, systemReason(error)));
    return 0;
  }
  ends_[pid] = std::move(slot);
  return pid;
}

std::optional<ServerControl::ProgramEnd> ServerControl::programEnd(uint32_t pid) const {
  const auto found = ends_.find(pid);
  if (found == ends_.end()) return std::nullopt;
  EndSlot& slot = *found->second;
  const auto recorded = [&slot] {
    const std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.end;
  };
  if (auto end = recorded()) return end;
  // Ended, but its reaping has not recorded it yet: it is a zombie that
  // keeps its status until then (once reaped, the record is there).
  const auto ended = [pid, &recorded]() -> std::optional<ProgramEnd> {
    const std::optional<platform::ProcessExit> exit = platform::childExit(pid, false);
    if (!exit) return std::nullopt;
    const qint64 ran = platform::processRunningMs(pid);
    // Its reaping may have come between the two: then its start time went
    // with it and `ran` is 0, but the reaping records the end before it
    // reaps, so the record is there now.
    if (auto end = recorded()) return end;
    return ProgramEnd{*exit, ran};
  };
  if (auto end = ended()) return end;
  // A process whose exit has begun is a zombie a moment later, as a rule;
  // one whose main thread has ended while other threads run (or that is
  // stuck in its exit) is one only when its last thread has ended. That is
  // waited for in the event loop, and not for long.
  const std::optional<platform::ProcessStat> stat = platform::processStat(pid);
  if (stat && stat->exitBegun) {
    ProcessEndWatch watch(pid);
    if (watch.isValid()) {
      QEventLoop loop;
      QObject::connect(&watch, &ProcessEndWatch::ended, &loop, &QEventLoop::quit);
      QTimer::singleShot(config_.endWaitMs, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }
  if (auto end = ended()) return end;
  return recorded();
}

QString ServerControl::howItEnded(const std::optional<platform::ProcessExit>& end,
                                  bool ofServer) {
  const QString ended = QString::fromUtf8(ofServer ? "завершился" : "завершилась");
  if (!end) return ended;
  if (end->exited) return QString::fromUtf8("%1 с кодом %2").arg(ended).arg(end->exitCode);
  const char* name = sigabbrev_np(end->signal);
  return QString::fromUtf8(ofServer ? "прерван сигналом %1%2" : "прервана сигналом %1%2")
      .arg(end->signal)
      .arg(name != nullptr ? QStringLiteral(" (SIG%1)").arg(name) : QString());
}

bool ServerControl::runsAfterStart(bool running, uint32_t pid, const QString& program,
                                   QString* why) const {
  if (running || why == nullptr) return running;
  const std::optional<ProgramEnd> end = programEnd(pid);
  if (!end && platform::processStat(pid)) {
    // No longer the program's, not yet ended: its end and its code are not
    // known.
    *why = QString::fromUtf8("Программа %1 перестала работать сразу после запуска, но её процесс "
                             "%2 не завершился за %3 с; как она завершилась, не известно.")
               .arg(program)
               .arg(pid)
               .arg(QLocale(QLocale::Russian).toString(config_.endWaitMs / 1000.0));
    return false;
  }
  *why = QString::fromUtf8("Программа %1 %2 сразу после запуска.")
             .arg(program, howItEnded(end ? std::optional(end->exit) : std::nullopt));
  return false;
}

std::string ServerControl::lockFile(const QString& program) const {
  return platform::StartLock::programLockFile(config_.store->root(), local(program));
}

platform::StartLock ServerControl::startLock(const QString& program) const {
  return platform::StartLock(lockFile(program), static_cast<uint32_t>(config_.startLockWaitMs),
                             [](uint32_t ms) { pauseServingEvents(static_cast<int>(ms)); });
}

bool ServerControl::lockRefused(const platform::StartLock& lock, const QString& program,
                                const char* scope, QString* why) const {
  // A missing program has no lock: its start says what fails.
  if (lock.held() || lockFile(program).empty()) return false;
  if (lock.error() != EWOULDBLOCK) {
    const std::string reason = lockFlawLogText(lock.flaw(), lock.error());
    // Another user's copy: the store's owner's locks are not its to take.
    if (lock.flaw() == platform::StartLock::Flaw::kNotOwner) {
      log(2, scope, "starting ", program, " without its start lock in ", lock.refused(), ": ",
          reason);
      return false;
    }
    log(1, scope, "not started: ", program, ", its start lock can't be taken in ", lock.refused(),
        ": ", reason);
    tell(why, QString::fromUtf8("Программа %1 не запущена: блокировку её запуска не удалось "
                                "взять в %2: %3.")
                  .arg(program, QFile::decodeName(lock.refused().c_str()),
                       lockFlawText(lock.flaw(), lock.error())));
    return true;
  }
  const uint32_t holder = platform::StartLock::holder(lockFile(program));
  log(1, scope, "start lock of ", program, " held by ", holder != 0 ? std::to_string(holder) : "?",
      " for longer than ", config_.startLockWaitMs, " ms");
  const QString seconds = QLocale(QLocale::Russian).toString(config_.startLockWaitMs / 1000.0);
  tell(why, holder != 0
                ? QString::fromUtf8("Программа %1 не запущена: её запуск дольше %2 с занят другим "
                                    "процессом (%3); запущена ли она им, не известно.")
                      .arg(program, seconds)
                      .arg(holder)
                : QString::fromUtf8("Программа %1 не запущена: её запуск дольше %2 с занят другим "
                                    "процессом; запущена ли она им, не известно.")
                      .arg(program, seconds));
  return true;
}

bool ServerControl::startHTTPSrv(bool start, QString* why) {
  Service service(config_.webServiceName, *config_.services);
  service.setPause([](uint32_t ms) { pauseServingEvents(static_cast<int>(ms)); });
  // The operator's input is let through while a call waits, as in the
  // pauses: the window's rows are disabled meanwhile, so a close (the
  // window manager's, Alt+F4, «Закрыть») is all it takes, and it is taken
  // in at once: the step under way is the last (checkState's `halted`).
  service.setRunner([](const std::function<void()>& call) {
    runOffThread(call, OffThreadInput::kLetThrough);
  });
  if (!service.open()) {
    log(1, "MainWindow::startHTTPSrv", "service doesn't open: ", config_.webServiceName);
    tell(why, QString::fromUtf8("Служба %1 не найдена.").arg(config_.webServiceName));
    return false;
  }
  // Another user's service (its process or pid file unreadable here) is
  // neither started nor stopped on a guess. Its state is read again only
  // where the start or stop met a refusal: the start reads it first.
  const auto stateUnknown = [&] {
    const QString unknown = webStateUnknown();
    if (unknown.isEmpty()) return false;
    log(1, "MainWindow::startHTTPSrv", "service state can't be read: ", config_.webServiceName,
        ": ", std::strerror(EACCES));
    tell(why, unknown);
    return true;
  };
  // Why a start request failed (its program could not be run), when it did.
  int startError = 0;
  if (start) {
    log(kInfo, "MainWindow::startHTTPSrv", "start service: ", config_.webServiceName);
    errno = 0;
    if (!service.start()) startError = errno;
    if (startError == EACCES && stateUnknown()) return false;
    if (const platform::ServiceStart& refused = service.lastStart(); !refused.busyStore.empty()) {
      const uint32_t holder = refused.storeHolder;
      log(1, "MainWindow::startHTTPSrv", "service not started, the start lock of the store ",
          refused.busyStore, " held by ", holder != 0 ? std::to_string(holder) : "?",
          " for longer than ", platform::LocalServiceManager::kStartLockWaitMs, " ms");
      const QString by = holder != 0 ? QString::fromUtf8(" (%1)").arg(holder) : QString();
      tell(why, QString::fromUtf8("Служба %1 не запущена: хранилище реестра %2 занято другим "
                                  "процессом%3 дольше %4 с.")
                    .arg(config_.webServiceName, QFile::decodeName(refused.busyStore.c_str()), by,
                         QLocale(QLocale::Russian)
                             .toString(platform::LocalServiceManager::kStartLockWaitMs / 1000.0)));
      return false;
    }
    if (const platform::ServiceStart& refused = service.lastStart(); !refused.lockRefused.empty()) {
      const std::string reason = lockFlawLogText(refused.lockFlaw, startError);
      if (refused.lockFlaw == platform::StartLock::Flaw::kNotOwner) {
        log(2, "MainWindow::startHTTPSrv", "service started without the store's start lock in ",
            refused.lockRefused, ": ", reason);
      } else {
        log(1, "MainWindow::startHTTPSrv", "service not started, the store's start lock can't be ",
            "taken in ", refused.lockRefused, ": ", reason);
        tell(why, QString::fromUtf8("Служба %1 не запущена: блокировку запусков хранилища реестра "
                                    "не удалось взять в %2: %3.")
                      .arg(config_.webServiceName, QFile::decodeName(refused.lockRefused.c_str()),
                           lockFlawText(refused.lockFlaw, startError)));
        return false;
      }
    }
    if (const std::string& store = service.lastStart().unrecordedIn; !store.empty()) {
      log(1, "MainWindow::startHTTPSrv", "service not started, its start can't be recorded in ",
          store, ": ", std::strerror(startError));
      tell(why, QString::fromUtf8("Служба %1 не запущена: не удалось записать её запуск в "
                                  "хранилище реестра %2: %3.")
                    .arg(config_.webServiceName, QFile::decodeName(store.c_str()),
                         systemReason(startError)));
      return false;
    }
    config_.pause(1000);
  } else {
    if (stateUnknown()) return false;
    log(kInfo, "MainWindow::startHTTPSrv", "stop service: ", config_.webServiceName);
    service.stop(1000);
  }
  const ServiceState state = service.status();
  const bool running = state == ServiceState::Running;
  if (start && !running) {
    const std::wstring name = config_.webServiceName.toStdWString();
    // The server's own words, as the system kept them from its start.
    QStringList errors;
    for (const QString& line :
         QString::fromLocal8Bit(config_.services->lastStartErrors(name).c_str()).split('\n')) {
      if (!line.trimmed().isEmpty()) errors << line.trimmed();
    }
    const std::optional<platform::ProcessExit> end = config_.services->lastStartEnd(name);
    std::string how;
    if (end) {
      how = end->exited ? ", exit code " + std::to_string(end->exitCode)
                        : ", ended by signal " + std::to_string(end->signal);
    } else if (startError != 0) {
      how = std::string(", its program couldn't be run: ") + std::strerror(startError);
    }
    log(1, "MainWindow::startHTTPSrv", "service didn't start: ", config_.webServiceName, how, " ",
        errors.mid(std::max(0, static_cast<int>(errors.size()) - 5)).join(" / "));
    // A start given up on leaves nothing of it running, when it is this
    // window's own; another starter's start (another ServiceDeck's) is
    // left to its starter.
    // Whether its program still ran is read before the start is ended.
    const bool stillRuns = !end && config_.services->lastStartRuns(name);
    const bool own = !service.lastStart().mark.empty();
    const bool ended = service.endOwnStart();
    if (ended) log(2, "MainWindow::startHTTPSrv", "ended the start of ", config_.webServiceName);
    if (end || state == ServiceState::Stopped) {
      tell(why, serviceStartFailure(config_.webServiceName, end, stillRuns, ended, errors,
                                    startError));
    } else if (own) {
      tell(why, QString::fromUtf8("Служба %1 не запустилась: её запуск не закончился в отведённое "
                                  "время%2.")
                    .arg(config_.webServiceName,
                         ended ? QString::fromUtf8(" и прерван") : QString()));
    } else {
      tell(why, QString::fromUtf8("Служба %1 не запустилась: её запуск, начатый не этим окном, не "
                                  "закончился в отведённое время.")
                    .arg(config_.webServiceName));
    }
  }
  return running;
}

void ServerControl::checkArgsForExporter() const {
  const SettingsKey key(*config_.store);
  const char* scope = "check_args_for_exporter";
  if (key.text(sv::kGlobalIPAddres, QString()).isEmpty()) {
    log(2, scope, "api ip - GlobalIPAddres is empty, => use 127.0.0.1");
  }
  if (key.number(sv::kGlobalPort, 0) == 0) log(2, scope, "api port - GlobalPort is 0, => use 80");
  if (key.text(sv::kGlobalLogin, QString()).isEmpty()) {
    log(2, scope, "api login - GlobalLogin is empty, => use kesto947");
  }
  if (key.text(sv::kArchiveServerAddress, QString()).isEmpty()) {
    log(2, scope, "export ip - ArchiveServerAddress is empty, => use 127.0.0.1");
  }
  if (key.number(sv::kArchiveServerPort, 0) == 0) {
    log(2, scope, "export port - ArchiveServerPort is 0, => use 30'300");
  }
}

ServerControl::Start ServerControl::exportServiceStart(int threads) const {
  const SettingsKey key(*config_.store);
  const QString exportFolder = key.text(sv::kInstallPath, config_.programFolder) + "/Apache24/htdocs";
  Start start;
  start.argv << config_.programFolder + "/clip_export_server"                    //
             << "--api-ip" << key.text(sv::kGlobalIPAddres, "127.0.0.1")          //
             << "--api-port" << key.text(sv::kGlobalPort, "80")                   //
             << "--api-login" << key.text(sv::kGlobalLogin, "kesto947")           //
             << "--ip" << key.text(sv::kArchiveServerAddress, "127.0.0.1")        //
             << "--port" << key.text(sv::kArchiveServerPort, "30300")             //
             << "--export-dir" << exportFolder;
  if (threads > 0) start.argv << "--threads" << QString::number(threads);
  start.environment << QString::fromLatin1(kPasswordVariable) + "=" + key.password();
  return start;
}

bool ServerControl::startArcSrv(int threads, QString* why) {
  checkArgsForExporter();
  const Start start = exportServiceStart(threads);
  uint32_t pid = 0;
  {
    const platform::StartLock lock = startLock(start.argv.first());
    if (lockRefused(lock, start.argv.first(), "MainWindow::startArcSrv", why)) return false;
    if (ownProgramRunning("clip_export_server.exe")) return true;  // another launcher's start
    log(kInfo, "MainWindow::startArcSrv", "execute: ", start.argv.join(' '));
    pid = startedProgram(start, QString(), "MainWindow::startArcSrv", why);
  }
  if (pid == 0) return false;
  if (config_.exportStarted) config_.exportStarted(pid);
  config_.pause(500);
  QCoreApplication::processEvents();
  if (runsAfterStart(ownProgramRunning("clip_export_server.exe"), pid, start.argv.first(), why)) {
    return true;
  }
  if (why != nullptr) *why += "\n" + exportServiceLog(pid);
  return false;
}

QString ServerControl::exportServiceLog(uint32_t pid) const {
  // Why it ended is in its own log, when the product key has logging on.
  const QByteArray configuredRoot = qgetenv("VELMO_LOG_ROOT");
  const QString root = !configuredRoot.isEmpty()
                           ? QString::fromLocal8Bit(configuredRoot)
                           : QString::fromStdWString(vr_util::VireoLog::programLogRoot(
                                 config_.programFolder.toStdWString()));
  QString folder;
  const QString lines = lastLogLines(root, "clip_export_server", pid, 5, &folder);
  return lines.isEmpty() ? QString::fromUtf8("Его журнала нет в %1.").arg(folder)
             : QString::fromUtf8("Последние строки его журнала:\n%1").arg(lines);
}

ServerControl::Start ServerControl::rtspServerStart() const {
  const SettingsKey key(*config_.store);
  Start start;
  start.argv << config_.programFolder + "/stream_server" << "--login"
             << key.text(sv::kGlobalLogin, "pelto") << "--password" << key.password();
  return start;
}

bool ServerControl::startRTSPSrv(QString* why) {
  const Start start = rtspServerStart();
  config_.pause(2000);
  QStringList shown = start.argv;
  shown.last() = QStringLiteral("***");
  uint32_t pid = 0;
  {
    const platform::StartLock lock = startLock(start.argv.first());
    if (lockRefused(lock, start.argv.first(), "MainWindow::startRTSPSrv", why)) return false;
    if (ownProgramRunning("stream_server.exe")) return true;  // another launcher's start
    log(kInfo, "MainWindow::startRTSPSrv", "execute: ", shown.join(' '));
    pid = startedProgram(start, QString(), "MainWindow::startRTSPSrv", why);
  }
  if (pid == 0) return false;
  config_.pause(200);
  QCoreApplication::processEvents();
  return runsAfterStart(ownProgramRunning("stream_server.exe"), pid, start.argv.first(), why);
}

bool ServerControl::startVRLSrv(QString* why) {
  const auto installKey = platform::openRegistrySettings(
      QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\VELMO\\VireoVideoLite"), platform::RegView::k32,
      *config_.store);
  const QString folder =
      installKey->value(platform::registryValueName(*installKey, sv::kInstallPath)).toString();
  if (folder.isEmpty()) {
    tell(why, QString::fromUtf8("Не задана папка установки Вирео Видео Лайт (InstallPath)."));
    return false;
  }
  Start start;
  start.argv << folder + "/core_server";
  uint32_t pid = 0;
  {
    const platform::StartLock lock = startLock(start.argv.first());
    if (lockRefused(lock, start.argv.first(), "MainWindow::startVRLSrv", why)) return false;
    if (processRunning("core_server.exe")) return true;  // another launcher's start
    log(kInfo, "MainWindow::startVRLSrv", "exec: ", start.argv.first());
    pid = startedProgram(start, folder, "MainWindow::startVRLSrv", why);
  }
  if (pid == 0) return false;
  config_.pause(1000);
  return runsAfterStart(processRunning("core_server.exe"), pid, start.argv.first(), why);
}

bool ServerControl::stopVRLSrv(QString* why) {
  if (processRunning("VireoVideoLite.exe")) {
    const QString text = QString::fromUtf8("Закройте окна Вирео Видео Лайт перед закрытием сервера");
    config_.warn(QString::fromUtf8("Ошибка"), text);
    log(1, "MainWindow::stopVRLSrv", text);
    return false;
  }
  log(kInfo, "MainWindow::stopVRLSrv", "close sever ", config_.lightServerHost, ":",
      config_.lightServerPort);
  TextCall call;
  call.host = config_.lightServerHost;
  call.port = config_.lightServerPort;
  call.method = QStringLiteral("CloseApplication");
  call.arguments = {QVariantMap{{QStringLiteral("SenderName"), "KMTR"}}};
  call.timeoutMs = config_.lightServerTimeoutMs;
  const TextCallResult answer = callForText(call);
  const QString server = QStringLiteral("%1:%2").arg(call.host).arg(call.port);
  QString failure;
  switch (answer.outcome) {
    case TextCallResult::kAnswered:
      if (answer.text.isEmpty())
        failure = QString::fromUtf8("Сервер %1 прислал пустой ответ на вызов CloseApplication.")
                      .arg(server);
      break;
    case TextCallResult::kNoConnection:
      failure = QString::fromUtf8("Нет соединения с сервером %1: %2.")
                    .arg(server, withoutClosingStop(answer.detail));
      break;
    case TextCallResult::kClosed:
      failure = QString::fromUtf8("Сервер %1 закрыл соединение, не ответив на вызов "
                                  "CloseApplication.")
                    .arg(server);
      break;
    case TextCallResult::kNoAnswer:
      failure = QString::fromUtf8("Сервер %1 не ответил на вызов CloseApplication за %2 с.")
                    .arg(server)
                    .arg(QLocale(QLocale::Russian).toString(call.timeoutMs / 1000.0));
      break;
    case TextCallResult::kUnfinished:
      failure = QString::fromUtf8("Сервер %1 не закончил ответ на вызов CloseApplication за %2 с.")
                    .arg(server)
                    .arg(QLocale(QLocale::Russian).toString(call.timeoutMs / 1000.0));
      break;
    case TextCallResult::kHttpStatus:
      failure = QString::fromUtf8("Сервер %1 ответил на вызов CloseApplication кодом HTTP %2.")
                    .arg(server, answer.detail);
      break;
    case TextCallResult::kCutShort:
      failure = answer.announced < 0
                    ? QString::fromUtf8("Ответ сервера %1 на вызов CloseApplication оборвался "
                                        "после %2 байт.")
                          .arg(server)
                          .arg(answer.received)
                    : QString::fromUtf8("Ответ сервера %1 на вызов CloseApplication оборвался "
                                        "после %2 из объявленных %3 байт.")
                          .arg(server)
                          .arg(answer.received)
                          .arg(answer.announced);
      break;
    case TextCallResult::kTooLarge:
      failure = QString::fromUtf8("Ответ сервера %1 на вызов CloseApplication больше %2 МиБ.")
                    .arg(server)
                    .arg(call.maxBytes / (1024 * 1024));
      break;
    case TextCallResult::kUnreadable:
      failure =
          QString::fromUtf8("Не удалось прочитать ответ сервера %1 на вызов CloseApplication: %2.")
              .arg(server, answer.detail);
      break;
    case TextCallResult::kCancelled:  // nobody cancels it
      break;
    case TextCallResult::kFault:
      failure = withoutClosingStop(answer.detail).isEmpty()
                    ? QString::fromUtf8(
                          "Сервер %1 отклонил вызов CloseApplication, не назвав "
                          "причину.")
                          .arg(server)
                    : QString::fromUtf8("Сервер %1 отклонил вызов CloseApplication: %2.")
                          .arg(server, withoutClosingStop(answer.detail));
      break;
  }
  if (!failure.isEmpty()) {
    log(1, "MainWindow::stopVRLSrv", failure);
    tell(why, failure);
    return false;
  }
  config_.pause(3000);
  return true;
}

void ServerControl::stopProgram(const QString& moduleName) {
  vr_util::ScopeTrace trace(4, currentThreadId(), " @ ", "MainWindow::stopProgram", " @ ", moduleName);
  const uint32_t pid = ownProgramId(moduleName);
  if (pid == 0) {
    log(2, "MainWindow::stopProgram", "Not found pid: ", pid);
    return;
  }
  log(kInfo, "MainWindow::stopProgram", "send ctrl+c for ", moduleName);
  if (const std::string file = stopRecordFile(moduleName);
      !file.empty() && !platform::StartLock::writeFileBeside(file, std::to_string(pid))) {
    log(2, "MainWindow::stopProgram", "couldn't record the stop in ", file, ": ",
        std::strerror(errno));
  }
  if (!platform::sendCtrlC(pid)) {
    log(2, "MainWindow::stopProgram", "doesn't attach to console with pid: ", pid);
    return;
  }
  config_.pause(1000);
}
