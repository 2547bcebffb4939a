#include "desktop/launcher/server_control.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <gtest/gtest.h>

#include "desktop/common/settings_key.h"
#include "desktop/common/system_reason.h"
#include "desktop/launcher/server_control_fixture.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/process_lookup.h"
#include "platform/registry.h"
#include "tests/support/mounts.h"
#include "tests/support/stopped_lock_holder.h"
#include "tests/support/test_support.h"

namespace {

using launcher_test::ServerControlTest;
using launcher_test::eventually;
using launcher_test::kKey;

TEST_F(ServerControlTest, StartsInOrderStopsEachItsOwnWay) {
  ServerControl servers = control();
  const ServerControl::States started = servers.checkState(true);
  EXPECT_FALSE(started.configSet);
  EXPECT_TRUE(started.web);
  EXPECT_TRUE(started.exportService);
  EXPECT_TRUE(started.light);
  EXPECT_TRUE(started.stream);
  // The last one started records its start a moment after it runs.
  ASSERT_TRUE(eventually([this] { return record().filter(" start").size() == 4; }));
  EXPECT_EQ(record().filter(" start"), (QStringList{"http_standin start", "clip_export_server start",
                                                   "core_server start", "stream_server start"}));
  const QString bin = QString::fromStdString(dir_.file("bin"));
  EXPECT_EQ(record("clip_export_server").filter(" argv "),
            QStringList{"clip_export_server argv " + bin +
                        "/clip_export_server|--api-ip|127.0.0.1|--api-port|80|--api-login|kesto947|"
                        "--ip|127.0.0.1|--port|30300|--export-dir|" + bin + "/Apache24/htdocs"});
  EXPECT_EQ(record("clip_export_server").filter("password-variable"),
            QStringList{"clip_export_server password-variable kesto947"});
  EXPECT_EQ(record("stream_server").filter(" argv "),
            QStringList{"stream_server argv " + bin + "/stream_server|--login|pelto|--password|kesto947"});
  EXPECT_EQ(record("core_server").filter(" cwd "),
            QStringList{"core_server cwd " + QString::fromStdString(dir_.file("vvl"))});

  // A refresh starts nothing more.
  const ServerControl::States again = servers.checkState(false);
  EXPECT_TRUE(again.web && again.exportService && again.light && again.stream);
  EXPECT_EQ(record().filter(" start").size(), 4);

  servers.stopProgram("clip_export_server.exe");
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("clip_export_server.exe"); }));
  EXPECT_TRUE(record("clip_export_server").contains("clip_export_server SIGINT"));
  servers.stopProgram("Stream_Server.exe");  // letter case matters: nothing is sent
  EXPECT_TRUE(ServerControl::processRunning("stream_server.exe"));
  servers.stopProgram("stream_server.exe");
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("stream_server.exe"); }));

  EXPECT_TRUE(servers.stopVRLSrv());
  EXPECT_TRUE(record("core_server").contains("core_server CloseApplication KMTR"))
      << record("core_server").join('\n').toStdString();
  EXPECT_TRUE(eventually([] { return !ServerControl::processRunning("core_server.exe"); }));

  EXPECT_FALSE(servers.startHTTPSrv(false));
  EXPECT_TRUE(eventually([&] { return !servers.httpRunning(); }));
  EXPECT_TRUE(record("http_standin").contains("http_standin SIGTERM"));
}

// Two launchers that start the export service at once (each with its own
// control, as two processes have): one starts it, the other finds it
// running; both report it running.
TEST_F(ServerControlTest, TwoLaunchersAtOnceStartAProgramOnce) {
  std::atomic<int> starts{0};
  ServerControl::Config counted = config();
  counted.exportStarted = [&starts](uint32_t) { ++starts; };
  ServerControl first(counted);
  ServerControl second(counted);
  bool secondRuns = false;
  std::thread other([&] { secondRuns = second.startArcSrv(0); });
  EXPECT_TRUE(first.startArcSrv(0));
  other.join();
  EXPECT_TRUE(secondRuns);
  EXPECT_EQ(starts, 1);
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::wstring image = platform::processImagePath(static_cast<uint32_t>(std::stoul(name)));
    if (image == wide(dir_.file("bin/clip_export_server"))) ++copies;
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(ServerControlTest, CommandLinesFollowTheSettingsKey) {
  {
    SettingsKey key(*store_);
    key.setText(settings_values::kGlobalLogin, "operator");
    key.setPassword("se cret");
    key.setText(settings_values::kInstallPath, "/opt/velmo");
    key.setNumber(settings_values::kArchiveServerPort, 31000);
    key.setText(settings_values::kGlobalIPAddres, "10.0.0.1");
  }
  ServerControl servers = control();
  const ServerControl::Start exporter = servers.exportServiceStart(4);
  EXPECT_EQ(exporter.argv.mid(1),
            (QStringList{"--api-ip", "10.0.0.1", "--api-port", "80", "--api-login", "operator", "--ip",
                         "127.0.0.1", "--port", "31000", "--export-dir", "/opt/velmo/Apache24/htdocs",
                         "--threads", "4"}));
  EXPECT_EQ(exporter.environment, QStringList{"CLIP_EXPORT_API_PASSW=se cret"});
  EXPECT_FALSE(exporter.argv.join(' ').contains("se cret"));
  EXPECT_EQ(servers.exportServiceStart(0).argv.size(), 13);
  EXPECT_EQ(servers.rtspServerStart().argv.mid(1),
            (QStringList{"--login", "operator", "--password", "se cret"}));
  EXPECT_FALSE(servers.configIsSet());
  store_->set(kKey, L"DataBaseServerAddr", platform::regString(L"10.0.0.2"));
  EXPECT_TRUE(servers.configIsSet());
}

TEST_F(ServerControlTest, TheLightServerRowFollowsItsCompanions) {
  standIn("bin", "capture_driver");
  auto driver = platform::ChildProcess::start(dir_.file("bin/capture_driver"), {"capture_driver"});
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(eventually([] { return ServerControl::processRunning("capture_driver.exe"); }));
  ServerControl servers = control();
  EXPECT_TRUE(servers.checkState(false).light);

  standIn("bin", "VireoVideoLite");
  auto client = platform::ChildProcess::start(dir_.file("bin/VireoVideoLite"), {"VireoVideoLite"});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(eventually([] { return ServerControl::processRunning("VireoVideoLite.exe"); }));
  EXPECT_FALSE(servers.stopVRLSrv());
  EXPECT_EQ(warnings_, QStringList{QString::fromUtf8(
                           "Ошибка: Закройте окна Вирео Видео Лайт перед закрытием сервера")});

  store_->removeValue(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath");
  EXPECT_FALSE(servers.startVRLSrv());
}

TEST_F(ServerControlTest, NoStartWithoutDoStartMissingStayRed) {
  ServerControl servers = control();
  const ServerControl::States states = servers.checkState(false);
  EXPECT_FALSE(states.web || states.exportService || states.light || states.stream);
  EXPECT_TRUE(record().isEmpty());
  servers.stopProgram("clip_export_server.exe");  // not running: only logged
  store_->removeKey(std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver");
  EXPECT_FALSE(servers.startHTTPSrv(true));
}

TEST_F(ServerControlTest, OnlyThisUsersCopiesInItsFolderAreOurs) {
  // Another installation's export service and RTSP server, started first.
  std::filesystem::create_directories(dir_.path() / "other");
  std::vector<std::unique_ptr<platform::ChildProcess>> foreign;
  for (const char* name : {"clip_export_server", "stream_server"}) {
    standIn("other", name);
    foreign.push_back(
        platform::ChildProcess::start(dir_.file(std::string("other/") + name), {name}));
    ASSERT_NE(foreign.back(), nullptr);
  }
  ASSERT_TRUE(eventually([] {
    return ServerControl::processRunning("clip_export_server.exe") &&
           ServerControl::processRunning("stream_server.exe");
  }));
  ASSERT_TRUE(eventually([this] { return record().filter(" start").size() == 2; }));
  ServerControl servers = control();
  const ServerControl::States before = servers.checkState(false);
  EXPECT_FALSE(before.exportService);
  EXPECT_FALSE(before.stream);
  servers.stopProgram("clip_export_server.exe");
  servers.stopProgram("stream_server.exe");
  EXPECT_TRUE(record().filter("SIGINT").isEmpty());

  const ServerControl::States started = servers.checkState(true);
  EXPECT_TRUE(started.exportService);
  EXPECT_TRUE(started.stream);
  // A started program records its start a moment after it runs.
  EXPECT_TRUE(eventually([this] { return record().filter(" start").size() == 2 + 4; }));
  servers.stopProgram("clip_export_server.exe");
  servers.stopProgram("stream_server.exe");
  EXPECT_TRUE(eventually([&] { return !servers.ownProgramRunning("clip_export_server.exe"); }));
  EXPECT_TRUE(eventually([&] { return !servers.ownProgramRunning("stream_server.exe"); }));
  // Each of ours got one Ctrl+C; the other installation's programs run on.
  EXPECT_EQ(record().filter("SIGINT"),
            (QStringList{"clip_export_server SIGINT", "stream_server SIGINT"}));
  for (const auto& child : foreign) {  // a zombie would have no module name
    EXPECT_FALSE(platform::processModuleName(static_cast<uint32_t>(child->pid())).empty());
  }
}

// Another user of the machine (nobody, when root runs the tests), whose
// launcher opens the owner's store, cannot read the owner's running web
// service's process: its row is not known, with the reason, rather than
// not running, and its start is refused with that reason, starting
// nothing. The owner's service runs on, started once.
TEST_F(ServerControlTest, AnotherUserSeesTheOwnersWebServiceAsNotKnown) {
  ServerControl owner = control();
  ASSERT_TRUE(owner.startHTTPSrv(true));
  platform::ServiceStatus status;
  ASSERT_TRUE(services_->queryStatus(L"Velmo_Http_Sserver", &status));
  ASSERT_EQ(status.currentState, platform::kServiceRunning);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "NOT CHECKED (needs root): another user's view of the web service\n");
    return;
  }
  ::chmod(dir_.path().c_str(), 0755);
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // What that user's launcher reads and does.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    platform::RegistryStore store(dir_.file("registry"));
    platform::LocalServiceManager services(store);
    ServerControl::Config asNobody = config();
    asNobody.store = &store;
    asNobody.services = &services;
    ServerControl other(asNobody);
    const ServerControl::States states = other.checkState(false);
    QString why;
    const bool started = other.startHTTPSrv(true, &why);
    const QByteArray seen = (QStringList{states.web ? "running" : "not running", states.webUnknown,
                                         started ? "started" : "not started", why})
                                .join('|')
                                .toUtf8();
    (void)!::write(answer[1], seen.data(), static_cast<size_t>(seen.size()));
    ::_exit(0);
  }
  ::close(answer[1]);
  QByteArray seen;
  char buffer[1024];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
  ::close(answer[0]);
  int childStatus = 0;
  ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  const QString unknown =
      QString::fromUtf8("Состояние службы Velmo_Http_Sserver не удалось прочитать: её процесс %1 "
                        "недоступен этому пользователю: %2.")
          .arg(status.processId)
          .arg(systemReason(EACCES));
  EXPECT_EQ(QString::fromUtf8(seen).toStdString(),
            (QStringList{"not running", unknown, "not started", unknown}).join('|').toStdString());
  EXPECT_TRUE(owner.httpRunning());
  EXPECT_EQ(record().filter(" start"), QStringList{"http_standin start"});
}

TEST_F(ServerControlTest, AFailedStartSaysWhy) {
  const QString bin = QString::fromStdString(dir_.file("bin"));
  for (const char* name : {"clip_export_server", "stream_server"}) {
    std::filesystem::remove(dir_.file(std::string("bin/") + name));
  }
  ServerControl servers = control();
  QString why;
  EXPECT_FALSE(servers.startArcSrv(0, &why));
  // The reason's own text is the source (no translation installed here).
  const QString missing = "no such file or folder (No such file or directory)";
  EXPECT_EQ(why,
            QString::fromUtf8("Не удалось запустить %1/clip_export_server: %2.").arg(bin, missing));
  EXPECT_FALSE(servers.startRTSPSrv(&why));
  EXPECT_EQ(why, QString::fromUtf8("Не удалось запустить %1/stream_server: %2.").arg(bin, missing));

  const std::wstring service =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  // A web server that exits at once: the start fails without waiting out
  // the minute of its wait hint.
  store_->set(service, L"ImagePath", platform::regString(L"/bin/false"));
  store_->set(service, L"PidFile", platform::regString(wide(dir_.file("http.pid"))));
  store_->set(service, L"WaitHint", platform::regDword(60000));
  pauseUntil_ = [this] { return services_->lastStartEnd(L"Velmo_Http_Sserver").has_value(); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(why, QString::fromUtf8("Служба Velmo_Http_Sserver не запустилась: её программа "
                                   "завершилась с кодом 1 сразу после запуска."));
  pauseUntil_ = nullptr;
  // A program that cannot be run never ends: the box says why it did not run.
  store_->set(service, L"ImagePath", platform::regString(wide(dir_.file("missing/apache2"))));
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  EXPECT_EQ(why, QString::fromUtf8("Служба Velmo_Http_Sserver не запустилась: не удалось запустить "
                                   "её программу: %1.")
                     .arg(missing));
  // A start still pending when its wait runs out has not ended either.
  store_->set(service, L"ImagePath", platform::regString(L"/bin/sleep 60"));
  store_->set(service, L"WaitHint", platform::regDword(1000));
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  EXPECT_EQ(why, QString::fromUtf8("Служба Velmo_Http_Sserver не запустилась: её запуск не "
                                   "закончился в отведённое время и прерван."));
  // Given up on, the start leaves nothing running.
  const auto sleeper = store_->get(service + L"\\Status", L"StartPid");
  const uint64_t pid = sleeper ? platform::regValueNumber(*sleeper).value_or(0) : 0;
  ASSERT_GT(pid, 0u);
  EXPECT_TRUE(eventually([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  store_->removeKey(service);
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  EXPECT_EQ(why, QString::fromUtf8("Служба Velmo_Http_Sserver не найдена."));

  store_->removeValue(L"HKLM\\SOFTWARE\\WOW6432Node\\VELMO\\VireoVideoLite", L"InstallPath");
  EXPECT_FALSE(servers.startVRLSrv(&why));
  EXPECT_EQ(why, QString::fromUtf8("Не задана папка установки Вирео Видео Лайт (InstallPath)."));
}

// A registry store that cannot record the web service's start (read-only)
// refuses it before anything runs, and the reason names the store; once it
// can record again, the service starts.
TEST_F(ServerControlTest, AStoreThatCannotRecordTheWebStartRefusesIt) {
  ServerControl servers = control();
  // Its locks were made before it turned read-only: they can still be
  // taken, but the start cannot be recorded.
  { const platform::StartLock made(platform::StartLock::storeLockFile(dir_.file("registry"))); }
  {
    const test_support::ReadOnlyMount readOnly(dir_.file("registry"));
    QString why;
    EXPECT_FALSE(servers.startHTTPSrv(true, &why));
    EXPECT_EQ(why.toStdString(),
              QString::fromUtf8("Служба Velmo_Http_Sserver не запущена: не удалось записать её "
                                "запуск в хранилище реестра %1: the file system is read-only "
                                "(Read-only file system).")
                  .arg(QString::fromStdString(dir_.file("registry")))
                  .toStdString());
    EXPECT_FALSE(ServerControl::processRunning("http_standin.exe"));
    EXPECT_FALSE(servers.httpRunning());
  }
  EXPECT_TRUE(record("http_standin").isEmpty());
  EXPECT_TRUE(servers.startHTTPSrv(true));
  EXPECT_TRUE(eventually([this] { return record("http_standin").contains("http_standin start"); }));
}

// Another process holds the store's start lock for longer than a start
// waits for it: the web start is refused, and the reason names the store
// and that process and says nothing of an earlier start's end; the window
// served its events during the wait. Once the holder has gone, it starts.
TEST_F(ServerControlTest, ABusyStoreRefusesTheWebStartAndNamesItsHolder) {
  ServerControl servers = control();
  const std::wstring service =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  // An earlier start whose program ended with code 1.
  store_->set(service, L"ImagePath", platform::regString(L"/bin/false"));
  store_->set(service, L"PidFile", platform::regString(wide(dir_.file("http.pid"))));
  pauseUntil_ = [this] { return services_->lastStartEnd(L"Velmo_Http_Sserver").has_value(); };
  QString why;
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  ASSERT_TRUE(services_->lastStartEnd(L"Velmo_Http_Sserver").has_value()) << why.toStdString();
  pauseUntil_ = nullptr;
  store_->set(service, L"ImagePath", platform::regString(wide(dir_.file("bin/http_standin"))));
  store_->removeValue(service, L"PidFile");

  auto holder = std::make_unique<test_support::StoppedLockHolder>(
      platform::StartLock::storeLockFile(store_->root()));
  ASSERT_TRUE(holder->stopped());
  bool served = false;
  QTimer::singleShot(0, [&served] { served = true; });
  EXPECT_FALSE(servers.startHTTPSrv(true, &why));
  EXPECT_TRUE(served);
  EXPECT_EQ(why.toStdString(),
            QString::fromUtf8("Служба Velmo_Http_Sserver не запущена: хранилище реестра %1 занято "
                              "другим процессом (%2) дольше 3 с.")
                .arg(QString::fromStdString(store_->root()))
                .arg(holder->pid())
                .toStdString());
  EXPECT_TRUE(record("http_standin").isEmpty());
  holder.reset();
  EXPECT_TRUE(servers.startHTTPSrv(true, &why)) << why.toStdString();
  EXPECT_TRUE(eventually([this] { return record("http_standin").contains("http_standin start"); }));
}

// A lock folder that is refused (another user's in a store open to all,
// as under /tmp; a file in its place; the owner's own open to its group)
// refuses the starts of every window, each saying which folder and why,
// and nothing runs; once the folder is mended, two windows start the web
// service once.
TEST_F(ServerControlTest, ARefusedLockFolderRefusesEveryStartAndSaysWhy) {
  const std::string root = store_->root();
  const std::string folder = root + "/.locks";
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"another user's folder in a store open to all", true,
       [&] {
         ::chmod(root.c_str(), 01777);
         ::mkdir(folder.c_str(), 0700);
         (void)!::chown(folder.c_str(), 65534, 65534);
       },
       "она принадлежит другому пользователю, не владельцу хранилища"},
      {"a file in the folder's place", false, [&] { std::ofstream(folder) << "x"; },
       "это не папка"},
      {"the owner's own folder open to its group", false,
       [&] {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0750);
       },
       "она открыта не только владельцу хранилища"},
  };
  const QString program = QString::fromStdString(dir_.file("bin/clip_export_server"));
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::fprintf(stderr, "NOT CHECKED (needs root): %s\n", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    c.make();
    for (int window = 0; window < 2; ++window) {
      ServerControl servers = control();
      QString why;
      EXPECT_FALSE(servers.startHTTPSrv(true, &why));
      EXPECT_EQ(why.toStdString(),
                QString::fromUtf8("Служба Velmo_Http_Sserver не запущена: блокировку запусков "
                                  "хранилища реестра не удалось взять в %1: %2.")
                    .arg(QString::fromStdString(folder), QString::fromUtf8(c.reason))
                    .toStdString());
      EXPECT_FALSE(servers.startArcSrv(0, &why));
      EXPECT_EQ(why.toStdString(),
                QString::fromUtf8("Программа %1 не запущена: блокировку её запуска не удалось "
                                  "взять в %2: %3.")
                    .arg(program, QString::fromStdString(folder), QString::fromUtf8(c.reason))
                    .toStdString());
    }
    EXPECT_EQ(record(), QStringList());
    std::filesystem::remove_all(folder);
    ::chmod(root.c_str(), 0755);
  }
  ServerControl first = control(), second = control();
  EXPECT_TRUE(first.startHTTPSrv(true));
  EXPECT_TRUE(second.startHTTPSrv(true));
  EXPECT_TRUE(eventually([this] { return record("http_standin").contains("http_standin start"); }));
  EXPECT_EQ(record("http_standin").filter("start").size(), 1);
}

// A web server that ends at once: the box says how it ended and the last
// line it wrote (the last two, when the last continues the one before), with
// one full stop at the end. A start program that still runs is not said to
// have ended.
TEST_F(ServerControlTest, AServiceThatEndsAtOnceSaysHowAndItsLastLine) {
  const auto ended = [this] { return services_->lastStartEnd(L"Velmo_Http_Sserver").has_value(); };
  struct Case {
    const char* name;
    const wchar_t* imagePath;
    QString why;
    std::function<bool()> checkAfter = nullptr;  // when the outcome is there to check
  } cases[] = {
      {"exit code and a last line",
       L"/bin/sh -c \"echo AH00558: first >&2; echo AH00526: Syntax error on line 3. >&2; "
       L"echo >&2; exit 3\"",
       QString::fromUtf8("завершилась с кодом 3 сразу после запуска. Последняя строка её вывода: "
                         "«AH00526: Syntax error on line 3».")},
      {"Apache's error on two lines",
       L"/bin/sh -c \"echo AH00558: first >&2; "
       L"echo AH00526: Syntax error on line 5 of /srv/httpd.conf: >&2; "
       L"echo Invalid command \\'Foo\\', perhaps misspelled. >&2; exit 1\"",
       QString::fromUtf8("завершилась с кодом 1 сразу после запуска. Последние строки её вывода: "
                         "«AH00526: Syntax error on line 5 of /srv/httpd.conf: Invalid command "
                         "'Foo', perhaps misspelled».")},
      {"exit code without any output", L"/bin/false",
       QString::fromUtf8("завершилась с кодом 1 сразу после запуска.")},
      {"killed by a signal", L"/bin/sh -c \"kill -KILL $$\"",
       QString::fromUtf8("прервана сигналом 9 (SIGKILL) сразу после запуска.")},
      // The shell is not the service's program: the service is stopped at
      // once while its start script sleeps on.
      {"start script still running", L"/bin/sh -c \"sleep 60; exit 0\"",
       QString::fromUtf8("ещё работала, но служба не перешла в рабочее состояние; её запуск "
                         "прерван."),
       [] { return true; }},
  };
  const std::wstring service =
      std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  store_->set(service, L"PidFile", platform::regString(wide(dir_.file("http.pid"))));
  // The script's start is pending this long, then the service is stopped.
  store_->set(service, L"WaitHint", platform::regDword(2000));
  ServerControl servers = control();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // However loaded the machine, the check comes after the end is recorded.
    pauseUntil_ = c.checkAfter ? c.checkAfter : ended;
    store_->set(service, L"ImagePath", platform::regString(c.imagePath));
    QString why;
    EXPECT_FALSE(servers.startHTTPSrv(true, &why));
    EXPECT_EQ(why.toStdString(),
              (QString::fromUtf8("Служба Velmo_Http_Sserver не запустилась: её программа ") + c.why)
                  .toStdString());
    if (c.checkAfter) {  // given up on, the start leaves nothing running
      const auto starter = store_->get(service + L"\\Status", L"StartPid");
      const uint64_t pid = starter ? platform::regValueNumber(*starter).value_or(0) : 0;
      ASSERT_GT(pid, 0u);
      EXPECT_TRUE(eventually([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    }
  }
}

}  // namespace

namespace {

// Another launcher stopped (in a debugger, by SIGSTOP) while it holds a
// program's start lock: each start waits for it only its bound, in the event
// loop, then is refused with a box that names the holder, and nothing is
// started; once the holder has gone, the start goes on.
TEST_F(ServerControlTest, AStartLockHeldByAStoppedLauncherRefusesTheStartInTime) {
  struct Case {
    const char* program;
    const char* module;
    bool (*start)(ServerControl&, QString*);
  } cases[] = {
      {"bin/clip_export_server", "clip_export_server.exe",
       [](ServerControl& servers, QString* why) { return servers.startArcSrv(0, why); }},
      {"bin/stream_server", "stream_server.exe",
       [](ServerControl& servers, QString* why) { return servers.startRTSPSrv(why); }},
      {"vvl/core_server", "core_server.exe",
       [](ServerControl& servers, QString* why) { return servers.startVRLSrv(why); }},
  };
  ServerControl::Config bounded = config();
  bounded.startLockWaitMs = 1000;
  ServerControl servers(bounded);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = dir_.file(c.program);
    const std::string lock = platform::StartLock::programLockFile(store_->root(), program);
    { const platform::StartLock made(lock); }
    auto holder = std::make_unique<test_support::StoppedLockHolder>(lock);
    ASSERT_TRUE(holder->stopped());
    QString why;
    EXPECT_FALSE(c.start(servers, &why));
    EXPECT_EQ(why, QString::fromUtf8("Программа %1 не запущена: её запуск дольше 1 с занят другим "
                                     "процессом (%2); запущена ли она им, не известно.")
                       .arg(QString::fromStdString(program))
                       .arg(holder->pid()));
    EXPECT_FALSE(ServerControl::processRunning(c.module));
    holder.reset();
    EXPECT_TRUE(c.start(servers, &why)) << why.toStdString();
  }
  EXPECT_EQ(record().filter(" start").size(), 3) << record().join('\n').toStdString();
}

// A program whose main thread ends at once while another thread runs on
// for 5 s: it no longer shows as the program but has not ended. The start
// waits for its end only its bound, in the event loop, and says that how it
// ended is not known; the process is still there then, and its end is
// known once it has come.
TEST_F(ServerControlTest, AProgramWhoseMainThreadEndedIsNotWaitedOut) {
  setenv("VELMO_STANDIN_MAIN_ENDS", "stream_server", 1);
  // The pauses last until no stream_server shows: before its start, and
  // once its main thread has ended.
  pauseUntil_ = [] { return !ServerControl::processRunning("stream_server.exe"); };
  ServerControl servers = control();
  QString why;
  EXPECT_FALSE(servers.startRTSPSrv(&why));
  unsetenv("VELMO_STANDIN_MAIN_ENDS");
  const QRegularExpression text(QString::fromUtf8(
      "^Программа %1 перестала работать сразу после запуска, но её процесс (\\d+) не завершился "
      "за 1 с; как она завершилась, не известно\\.$")
                                    .arg(QRegularExpression::escape(
                                        QString::fromStdString(dir_.file("bin/stream_server")))));
  const QRegularExpressionMatch match = text.match(why);
  ASSERT_TRUE(match.hasMatch()) << why.toStdString();
  const uint32_t pid = match.captured(1).toUInt();
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);  // not waited out
  std::optional<ServerControl::ProgramEnd> end;
  QElapsedTimer clock;
  clock.start();
  while (!(end = servers.programEnd(pid)) && clock.elapsed() < 60000) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exit.exited);
  EXPECT_EQ(end->exit.exitCode, 3);
}

}  // namespace
