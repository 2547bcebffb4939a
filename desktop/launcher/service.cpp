/*
 * Wraps one named service of a platform service control manager: it opens the service, reads and
 * translates its state, starts it with arguments given in several forms, stops it after its active
 * dependents, and polls while a pending state settles. Private holds the name, the manager, the
 * cached open flag and two optional hooks. pause replaces the manager's sleep between polls, and
 * runner carries each start or stop call. open must succeed before queryStatus, status, start or
 * stop can succeed; until then they fail with EBADF. startWith records the manager's start result
 * in lastStart, which endOwnStart needs afterwards.
 */
#include "desktop/launcher/service.h"

#include <algorithm>
#include <cerrno>

#include "platform/command_line.h"
#include "platform/system_error.h"

namespace {

// Continue-pending is folded into StartPending, and any unlisted code becomes Unknown.
ServiceState fromWindows(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return ServiceState::Stopped;
    case platform::kServiceRunning:
      return ServiceState::Running;
    case platform::kServicePaused:
      return ServiceState::Paused;
    case platform::kServiceStartPending:
    case platform::kServiceContinuePending:
      return ServiceState::StartPending;
    case platform::kServiceStopPending:
      return ServiceState::StopPending;
    case platform::kServicePausePending:
      return ServiceState::PausePending;
    default:
      return ServiceState::Unknown;
  }
}

}  // namespace

struct Service::Private {
  QString name;
  platform::ServiceControlManager* manager;
  bool open = false;
  std::function<void(uint32_t ms)> pause;
  std::function<void(const std::function<void()>&)> runner;
  platform::ServiceStart lastStart;  // of this object's last start request

  std::wstring wideName() const { return name.toStdWString(); }
  // The call's errno survives the runner's thread.
  template <class Call>
  bool run(const Call& call) {
    // work writes done and error through references, so runner must have invoked it by the time it
    // returns.
    bool done = false;
    int error = 0;
    const auto work = [&] {
      done = call();
      error = errno;
    };
    if (runner) {
      runner(work);
    } else {
      work();
    }
    errno = error;
    return done;
  }
};

// A null pointer gives an empty name instead of being read.
Service::Service(const wchar_t* name, platform::ServiceControlManager& manager)
    : Service(name == nullptr ? QString() : QString::fromWCharArray(name), manager) {}

Service::Service(const QString& name, platform::ServiceControlManager& manager)
    : d(new Private{name, &manager, false, {}, {}, {}}) {}

Service::~Service() = default;

QString Service::name() const { return d->name; }

void Service::setPause(std::function<void(uint32_t ms)> pause) { d->pause = std::move(pause); }

void Service::setRunner(std::function<void(const std::function<void()>& call)> runner) {
  d->runner = std::move(runner);
}

bool Service::open() {
  // Only success is cached, so a failed open is tried again on the next call.
  if (!d->open) d->open = d->manager->openService(d->wideName());
  return d->open;
}

bool Service::queryStatus(ServiceState* state, Progress* progress, int32_t* error) {
  platform::ServiceStatus status;
  if (!d->open) errno = EBADF;
  if (!d->open || !d->manager->queryStatus(d->wideName(), &status)) {
    // error receives errno converted to an HRESULT; on failure state is left untouched.
    if (error != nullptr) *error = platform::hresultFromWin32(static_cast<uint32_t>(errno));
    return false;
  }
  *state = fromWindows(status.currentState);
  if (progress != nullptr) *progress = Progress{status.waitHint, status.checkPoint};
  if (error != nullptr) *error = 0;
  return true;
}

ServiceState Service::status() {
  ServiceState state = ServiceState::Unknown;
  // Both a failed query and an unrecognised state give Unknown.
  return queryStatus(&state) ? state : ServiceState::Unknown;
}

bool Service::start() { return startWith({}); }

bool Service::start(int argc, const wchar_t* const* argv) {
  std::vector<std::wstring> arguments;
  // A null argv means no arguments, whatever argc says.
  for (int i = 0; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i]);
  return startWith(arguments);
}

bool Service::start(const QString& commandLine) {
  // An empty command line is not split, so the start gets no arguments.
  if (commandLine.isEmpty()) return startWith({});
  return startWith(platform::commandLineToArgv(commandLine.toStdWString()));
}

bool Service::start(const QStringList& arguments) {
  std::vector<std::wstring> list;
  for (const QString& argument : arguments) list.push_back(argument.toStdWString());
  return startWith(list);
}

bool Service::startWith(const std::vector<std::wstring>& arguments) {
  // lastStart is cleared first, so a start that records nothing leaves no mark from an earlier
  // one.
  d->lastStart = platform::ServiceStart();
  ServiceState state;
  Progress progress;
  if (!queryStatus(&state, &progress)) return false;
  // A stopping service is waited on before a start is tried; time-out zero means its wait hint
  // applies, and the clock restarts whenever the checkpoint advances.
  if (state == ServiceState::StopPending &&
      !waitWhileStatus({1, state, progress.waitHint, progress.checkPoint, true, 0, nullptr})) {
    return false;
  }
  if (state == ServiceState::Stopped || state == ServiceState::StopPending) {
    // Already running or starting (EALREADY): another starter's start,
    // waited for as this one's.
    platform::ServiceStart start;
    const bool started =
        d->run([&] { return d->manager->startService(d->wideName(), arguments, &start); });
    const int error = errno;
    // The result is kept on success, and also on failure when the manager filled any of the three
    // lists.
    if (started || !start.unrecordedIn.empty() || !start.busyStore.empty() ||
        !start.lockRefused.empty()) {
      d->lastStart = start;
    }
    // Only EALREADY lets a failed start go on; the state is read again to see where the other
    // start stands.
    if (!started && error != EALREADY) {
      errno = error;
      return false;
    }
    if (!queryStatus(&state, &progress)) return false;
  }
  // Only StartPending is waited out; any other state returns true at once.
  if (state != ServiceState::StartPending) return true;
  return waitWhileStatus({1, state, progress.waitHint, progress.checkPoint, true, 0, nullptr});
}

const platform::ServiceStart& Service::lastStart() const { return d->lastStart; }

bool Service::endOwnStart() {
  platform::ServiceStatus after;
  // This needs an open handle and a mark from this object's last start; otherwise it fails with
  // ESRCH.
  if (!d->open || d->lastStart.mark.empty()) {
    errno = ESRCH;
    return false;
  }
  return d->manager->endStart(d->wideName(), d->lastStart.mark, &after);
}

bool Service::stop(int64_t timeoutMs) {
  ServiceState state;
  Progress progress;
  // A service that is already stopped counts as failure, as does an unreadable state.
  if (!queryStatus(&state, &progress) || state == ServiceState::Stopped) return false;
  if (state == ServiceState::StopPending) {
    ServiceState final = ServiceState::Unknown;
    if (!waitWhileStatus({1, state, progress.waitHint, progress.checkPoint, false, timeoutMs, &final})) {
      return false;
    }
    // If the pending stop settles anywhere but Stopped, a fresh stop is issued below.
    if (final == ServiceState::Stopped) return true;
  }
  // Its result is ignored, and this service's own stop is tried regardless.
  stopDependents(timeoutMs);
  platform::ServiceStatus after;
  if (!d->run([&] { return d->manager->stopService(d->wideName(), &after); })) return false;
  // A stop that has already completed needs no polling.
  if (fromWindows(after.currentState) == ServiceState::Stopped) return true;
  return waitUntilStatus({2, ServiceState::Stopped, progress.waitHint, progress.checkPoint, false,
                          timeoutMs, nullptr});
}

bool Service::stopDependents(int64_t timeoutMs) {
  const auto dependents = d->manager->activeDependents(d->wideName());
  // This returns false only when the dependents can't be listed. A dependent that fails to open or
  // stop ends the loop, but the result is still true.
  if (!dependents) return false;
  for (const std::wstring& name : *dependents) {
    Service dependent(QString::fromStdWString(name), *d->manager);
    // Its waits and calls are spent where this one's are.
    dependent.setPause(d->pause);
    dependent.setRunner(d->runner);
    // Each dependent's stop first stops its own active dependents, so the chain goes down deepest
    // first.
    if (!dependent.open() || !dependent.stop(timeoutMs)) break;
  }
  return true;
}

bool Service::waitForStatus(const Wait& wait) {
  uint64_t start = d->manager->tickCountMs();
  // A zero time-out falls back to the wait hint passed in.
  const uint64_t timeout = wait.timeoutMs == 0 ? wait.waitHint : static_cast<uint64_t>(wait.timeoutMs);
  uint32_t waitHint = wait.waitHint;
  uint32_t lastCheckPoint = wait.checkPoint;
  ServiceState state = ServiceState::Unknown;
  bool result = false;
  for (;;) {
    // The poll interval is a tenth of the latest wait hint, held between 1 and 10 seconds. A 30000
    // ms hint polls every 3000 ms; a 5000 ms hint polls every 1000 ms.
    const uint32_t pollMs = std::clamp<uint32_t>(waitHint / 10, 1000, 10000);
    if (d->pause) {
      d->pause(pollMs);
    } else {
      d->manager->sleepMs(pollMs);
    }
    Progress progress;
    // A failed query ends the wait with false.
    if (!queryStatus(&state, &progress)) break;
    // The hint is refreshed each round, so the next interval follows the service's latest
    // estimate.
    waitHint = progress.waitHint;
    if (wait.mode == 1 && state == pendingTarget(wait.state)) {
      result = true;
      break;
    }
    bool progressed = false;
    // An advancing checkpoint restarts the time-out clock and skips this round's time-out check.
    if (wait.restartOnProgress && progress.checkPoint > lastCheckPoint) {
      start = d->manager->tickCountMs();
      lastCheckPoint = progress.checkPoint;
      progressed = true;
    }
    // The state reached counts even when the poll that saw it ended past
    // the time-out (a poll takes at least a second, as long as the
    // launcher's whole stop time-out).
    if ((wait.mode == 1 && state != wait.state) || (wait.mode == 2 && state == wait.state) ||
        (wait.mode != 1 && wait.mode != 2)) {
      // Mode 1 succeeds on any change away from the awaited state, mode 2 on reaching it, and any
      // other mode after a single poll.
      result = true;
      break;
    }
    if (!progressed && d->manager->tickCountMs() - start > timeout) break;
  }
  // finalState gets the last state successfully read, or Unknown if none was read.
  if (wait.finalState != nullptr) *wait.finalState = state;
  return result;
}

// Non-pending states have no target and give Unknown.
ServiceState Service::pendingTarget(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
      return ServiceState::Running;
    case ServiceState::StopPending:
      return ServiceState::Stopped;
    case ServiceState::PausePending:
      return ServiceState::Paused;
    default:
      return ServiceState::Unknown;
  }
}

bool Service::install(const QString& name, const QString& displayName, const QString& programPath,
                      platform::ServiceControlManager& manager) {
  // This only creates the service and returns the manager's result; nothing is opened.
  return manager.createService(name.toStdWString(), displayName.toStdWString(),
                               programPath.toStdWString());
}
