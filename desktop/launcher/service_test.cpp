/*
 * Tests Service against ScriptedManager, a fake manager that answers each service's status queries
 * from a script, records the start, stop and end-start requests it gets as text, and moves its
 * clock only when Service sleeps, so the length of a wait shows as the list of sleeps. The cases
 * pin how long a start polls for a given wait hint, that a growing check point keeps a start
 * alive, that a start or stop with nothing to do sends no request, that a start found under way is
 * waited for, and that dependents stop first. The last test runs a real web server as a service of
 * the local manager.
 */
#include "desktop/launcher/service.h"

#include <httplib.h>

#include <QDir>
#include <chrono>
#include <cerrno>
#include <deque>
#include <map>
#include <gtest/gtest.h>

#include "desktop/launcher/server_control.h"
#include "platform/registry.h"
#include "tests/support/desktop_apache.h"
#include "tests/support/test_support.h"

namespace {

using platform::ServiceStatus;

ServiceStatus pending(uint32_t state, uint32_t hint, uint32_t checkPoint = 0) {
  return ServiceStatus{state, hint, checkPoint, 0};
}
const ServiceStatus kRunning{platform::kServiceRunning, 0, 0, 1};
const ServiceStatus kStopped{platform::kServiceStopped, 0, 0, 0};

// A manager whose services answer from a script, one status per query (the
// last one repeats), on a clock that only sleeps move.
class ScriptedManager : public platform::ServiceControlManager {
 public:
  // One service's behaviour: queries feeds queryStatus, stopAnswer is what both a stop and an end
  // of start report, dependents is what activeDependents returns, and a non-zero startError makes
  // the start request fail with that errno.
  struct Script {
    std::deque<ServiceStatus> queries;
    ServiceStatus stopAnswer{platform::kServiceStopPending, 0, 0, 1};
    std::vector<std::wstring> dependents;
    int startError = 0;  // the start request fails with it
  };

  std::map<std::wstring, Script> services;
  std::vector<std::string> calls;
  std::vector<uint32_t> sleeps;
  uint64_t now = 1000000;
  bool realClock = false;  // for waits spent in a real event loop

  // Only services given a script exist; any other name fails to open.
  bool openService(const std::wstring& name) override { return services.count(name) > 0; }
  bool queryStatus(const std::wstring& name, ServiceStatus* status) override {
    auto& queue = services.at(name).queries;
    *status = queue.front();
    // The last status is never popped, so it answers every later query: a script ending in a
    // pending status stays pending, which is how the timeout cases run out.
    if (queue.size() > 1) queue.pop_front();
    return true;
  }
  bool startService(const std::wstring& name, const std::vector<std::wstring>& args,
                    platform::ServiceStart* start) override {
    std::string call = "start " + narrow(name);
    for (const auto& arg : args) call += " [" + narrow(arg) + "]";
    calls.push_back(call);
    // The result is reset first and only a successful start gets a mark. errno carries startError
    // back to Service, which tells EALREADY (another starter's start) from other failures by it.
    if (start != nullptr) *start = platform::ServiceStart();
    if (start != nullptr && services.at(name).startError == 0) start->mark = "mark-of-this-start";
    errno = services.at(name).startError;
    return errno == 0;
  }
  bool endStart(const std::wstring& name, const std::string& mark, ServiceStatus* status) override {
    calls.push_back("end start " + narrow(name) + " " + mark);
    *status = services.at(name).stopAnswer;
    return true;
  }
  bool stopService(const std::wstring& name, ServiceStatus* status) override {
    calls.push_back("stop " + narrow(name));
    *status = services.at(name).stopAnswer;
    return true;
  }
  std::optional<std::vector<std::wstring>> activeDependents(const std::wstring& name) override {
    return services.at(name).dependents;
  }
  bool createService(const std::wstring&, const std::wstring&, const std::wstring&) override {
    return false;
  }
  uint64_t tickCountMs() override {
    // Waits spent in a real event loop bypass sleepMs, so only the steady clock lets time pass for
    // them.
    if (!realClock) return now;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void sleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    // The extra millisecond makes n sleeps of 1000 add up to n*1001: with a hint of 5000 the
    // fourth poll sees 4004 elapsed and keeps waiting, the fifth sees 5005 and gives up.
    now += ms + 1;  // a real sleep never ends early
  }

 private:
  static std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
};

// repeat(p, 3, {kRunning}) gives p, p, p, kRunning.
std::deque<ServiceStatus> repeat(ServiceStatus status, int times, std::deque<ServiceStatus> tail) {
  std::deque<ServiceStatus> list(times, status);
  list.insert(list.end(), tail.begin(), tail.end());
  return list;
}

TEST(Service, StartWaitsWithTheServicesOwnHintAndProgress) {
  struct Case {
    const char* name;
    std::deque<ServiceStatus> afterStart;  // what the queries after the start request see
    bool started;
    std::vector<uint32_t> sleeps;
  };
  // Twelve pending statuses with check points 1 to 12 and a 5000 ms hint, then running: twelve
  // one-second polls outlast the hint, so this succeeds only if each new check point restarts the
  // clock.
  const auto growing = [] {
    std::deque<ServiceStatus> list;
    for (uint32_t i = 1; i <= 12; ++i) list.push_back(pending(platform::kServiceStartPending, 5000, i));
    list.push_back(kRunning);
    return list;
  }();
  // The expected sleeps pin the poll length: a 5000 hint polls every 1000 ms, 30000 every 3000,
  // 200000 every 10000. Without progress the wait fails once the hint has passed, a 0 hint still
  // polls once, and landing in stopped ends the wait with the start counted.
  const Case cases[] = {
      {"hint 5000: one-second polls", repeat(pending(2, 5000), 3, {kRunning}), true, {1000, 1000, 1000}},
      {"hint 30000: three-second polls", repeat(pending(2, 30000), 2, {kRunning}), true, {3000, 3000}},
      {"hint 200000: ten-second polls", repeat(pending(2, 200000), 2, {kRunning}), true, {10000, 10000}},
      {"progress restarts the wait", growing, true, std::vector<uint32_t>(12, 1000)},
      {"no progress: fails once the hint has passed", repeat(pending(2, 5000), 1, {}), false,
       std::vector<uint32_t>(5, 1000)},
      {"hint 0 without progress: fails after one poll", repeat(pending(2, 0), 1, {}), false, {1000}},
      {"ends stopped: the wait is over, the start counts", repeat(pending(2, 5000), 1, {kStopped}),
       true, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    auto& script = manager.services[L"Web"];
    // The first query, before the start request, must see the service stopped, or start() would
    // send no request.
    script.queries = {kStopped};
    script.queries.insert(script.queries.end(), c.afterStart.begin(), c.afterStart.end());
    Service service(L"Web", manager);
    ASSERT_TRUE(service.open());
    // "two words" stays a single argument, shown bracketed in the recorded call.
    EXPECT_EQ(service.start(QStringList{"-k", "two words"}), c.started);
    EXPECT_EQ(manager.calls, std::vector<std::string>{"start Web [-k] [two words]"});
    EXPECT_EQ(manager.sleeps, c.sleeps);
  }
}

TEST(Service, StartAndStopDoNothingWhereThereIsNothingToDo) {
  struct Case {
    const char* name;
    ServiceStatus state;
    bool startResult;
    bool stopResult;
  };
  const Case cases[] = {
      {"running", kRunning, true, true},
      {"paused", {platform::kServicePaused, 0, 0, 1}, true, true},
      {"stopped", kStopped, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    manager.services[L"Web"].queries = {c.state, c.state, kStopped};
    Service service(L"Web", manager);
    ASSERT_TRUE(service.open());
    if (c.state.currentState != platform::kServiceStopped) {
      EXPECT_EQ(service.start(), c.startResult);
      EXPECT_TRUE(manager.calls.empty());  // no start request sent
    } else {
      EXPECT_FALSE(service.stop(1000));
      EXPECT_TRUE(manager.calls.empty());  // no stop control sent
    }
  }
  // This manager has no script for Web, so open() fails and every later call fails without
  // reaching the manager.
  ScriptedManager manager;
  Service never(L"Web", manager);
  EXPECT_FALSE(never.open());
  EXPECT_EQ(never.status(), ServiceState::Unknown);
  EXPECT_FALSE(never.start());
  int32_t error = 0;
  ServiceState state;
  EXPECT_FALSE(never.queryStatus(&state, nullptr, &error));
  EXPECT_LT(error, 0);
}

// A start request that finds the service already starting (another
// starter's, EALREADY) waits for that start as for its own; any other
// failure fails. The waits go to the pause given, not to the manager.
TEST(Service, AnotherStartersStartIsWaitedForInTheGivenPause) {
  struct Case {
    const char* name;
    int startError;
    bool started;
    std::vector<uint32_t> pauses;
  } cases[] = {
      {"already starting", EALREADY, true, {1000, 1000}},
      {"no such service", ENOENT, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    auto& script = manager.services[L"Web"];
    script.startError = c.startError;
    // After the stopped status that lets start() send its request, two pending statuses and then
    // running: the EALREADY case waits through both with two pauses, while ENOENT fails before
    // any.
    script.queries = {kStopped, pending(2, 5000), pending(2, 5000), kRunning};
    Service service(L"Web", manager);
    std::vector<uint32_t> pauses;
    // The pause moves the fake clock as sleepMs would, so the hint still bounds the wait;
    // manager.sleeps staying empty shows no wait went to the manager.
    service.setPause([&](uint32_t ms) {
      pauses.push_back(ms);
      manager.now += ms + 1;
    });
    ASSERT_TRUE(service.open());
    EXPECT_EQ(service.start(), c.started);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_TRUE(manager.sleeps.empty());
  }
}

// The web step of a launcher that meets another starter's start (a second
// ServiceDeck opened while the first one's start runs): it waits for that
// start within the service's wait hint and never ends it, also when the
// start outruns the wait; a start of its own that outruns it is ended.
TEST(Service, AWebStartWaitsForAnotherStartersStartAndEndsOnlyItsOwn) {
  struct Case {
    const char* name;
    std::deque<ServiceStatus> queries;
    int startError;
    std::vector<std::string> calls;
    bool running;
    const char* why;
  };
  const ServiceStatus starting = pending(platform::kServiceStartPending, 2000);
  // The calls show who made the start: with another's start under way nothing is ended, and only
  // the window's own start, marked by the fake, is ended with that mark when it outruns the 2000
  // ms hint; the reason text tells the two timeouts apart.
  const Case cases[] = {
      {"another's start under way", {starting, starting, starting, kRunning}, 0, {}, true, ""},
      {"stopped, then another's start got there first (EALREADY)",
       {kStopped, starting, starting, kRunning}, EALREADY, {"start Web"}, true, ""},
      {"another's start outruns the wait", {starting}, 0, {}, false,
       "Служба Web не запустилась: её запуск, начатый не этим окном, не закончился в отведённое "
       "время."},
      {"this window's own start outruns the wait", {kStopped, starting}, 0,
       {"start Web", "end start Web mark-of-this-start"}, false,
       "Служба Web не запустилась: её запуск не закончился в отведённое время и прерван."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    manager.realClock = true;  // the step's waits run in an event loop
    auto& script = manager.services[L"Web"];
    script.queries = c.queries;
    script.startError = c.startError;
    ServerControl::Config config;
    config.webServiceName = QStringLiteral("Web");
    config.services = &manager;
    config.pause = [](int) {};
    ServerControl control(config);
    QString why;
    EXPECT_EQ(control.startHTTPSrv(true, &why), c.running);
    EXPECT_EQ(manager.calls, c.calls);
    EXPECT_EQ(why.toStdString(), c.why);
  }
}

TEST(Service, StopStopsDependentsFirstPollingOnceASecond) {
  ScriptedManager manager;
  // Web's first query sees it running, so stop() goes ahead; its second, stopped, ends the wait
  // once the dependents are down.
  manager.services[L"Web"].queries = {kRunning, kStopped};
  manager.services[L"Web"].dependents = {L"First", L"Second"};
  manager.services[L"First"].queries = {kRunning, kStopped};
  manager.services[L"Second"].queries = {kRunning};
  // Second is stopped by its stop answer, First only by its next query, so both ways a dependent's
  // stop can finish are covered.
  manager.services[L"Second"].stopAnswer = kStopped;
  Service service(L"Web", manager);
  ASSERT_TRUE(service.open());
  EXPECT_TRUE(service.stop(1000));
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"stop First", "stop Second", "stop Web"}));

  // Still stopping after the one poll a second allows: false.
  ScriptedManager slow;
  // A stop pending with a 0 hint never finishes: one 1000 ms poll brings the elapsed time to 1001,
  // past the 1000 ms timeout.
  slow.services[L"Web"].queries = {kRunning, pending(platform::kServiceStopPending, 0)};
  Service stopping(L"Web", slow);
  ASSERT_TRUE(stopping.open());
  EXPECT_FALSE(stopping.stop(1000));
  EXPECT_EQ(slow.sleeps, std::vector<uint32_t>{1000});
}

// The web server's service for real: the private Apache instance as a
// service of the platform's service manager.
TEST(Service, StartsAndStopsTheApacheInstanceAsAService) {
  test_support::TempDir dir;
  platform::RegistryStore store(dir.file("registry"));
  QString error;
  auto apache = DesktopApache::start(QString::fromStdString(dir.file("registry")),
                                     QString::fromStdString(dir.file("passwords")), true, &error);
  ASSERT_NE(apache, nullptr) << error.toStdString();
  platform::LocalServiceManager manager(store);
  ASSERT_TRUE(Service::install("Velmo_Http_Sserver", "Velmo HTTP server",
                               "/usr/sbin/apache2 -f \"" + apache->conf() + "\" -k start", manager));
  // The service's key gets the server's pid file and a 10000 ms wait hint for the start to wait
  // with.
  const std::wstring key = std::wstring(platform::LocalServiceManager::kServicesKey) + L"\\Velmo_Http_Sserver";
  store.set(key, L"PidFile", platform::regString(apache->pidFile().toStdWString()));
  store.set(key, L"WaitHint", platform::regDword(10000));

  Service service(QStringLiteral("Velmo_Http_Sserver"), manager);
  ASSERT_TRUE(service.open());
  EXPECT_EQ(service.status(), ServiceState::Stopped);
  ASSERT_TRUE(service.start());
  EXPECT_EQ(service.status(), ServiceState::Running);
  httplib::Client client("127.0.0.1", apache->port());
  auto answer = client.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);  // Apache answers, behind its password

  EXPECT_TRUE(service.stop(10000));
  EXPECT_EQ(service.status(), ServiceState::Stopped);
  // After the stop the server no longer answers, and a second stop fails because the service is
  // stopped.
  EXPECT_FALSE(client.Get("/"));
  EXPECT_FALSE(service.stop(1000));
}

}  // namespace
