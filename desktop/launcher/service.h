// Service: start, stop and watch one named service through the service
// control manager (platform/service_manager.h), waiting for state changes
// by polling with the service's own wait hint and check point.
//
// Every operation blocks the calling thread until it is done (at least a
// second per poll) and reports failure as false only; queryStatus alone
// hands out the HRESULT of a failed query. An operation on a service that
// was never opened, or whose open failed, returns false (status: Unknown).
//
// Thread-safety: one thread at a time; no lock.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/service_manager.h"

enum class ServiceState {
  Unknown = -1,
  Stopped = 0,
  Running = 1,
  Paused = 2,
  StartPending = 3,  // also "continue pending"
  StopPending = 4,
  PausePending = 5,
};

class Service : public QObject {
 public:
  // What a wait looks for (waitForStatus).
  struct Wait {
    int mode = 2;  // 1: while the state equals `state`; 2: until it does
    ServiceState state = ServiceState::Unknown;
    uint32_t waitHint = 0;    // ms, the service's last reported one
    uint32_t checkPoint = 0;  // the service's last reported one
    bool restartOnProgress = false;  // a growing check point restarts the clock
    int64_t timeoutMs = 0;           // 0: the wait hint
    ServiceState* finalState = nullptr;  // receives the last state read
  };
  struct Progress {
    uint32_t waitHint = 0;
    uint32_t checkPoint = 0;
  };

  // Neither touches the manager. A null name is the empty name.
  explicit Service(const wchar_t* name,
                   platform::ServiceControlManager& manager = platform::localServiceManager());
  explicit Service(const QString& name,
                   platform::ServiceControlManager& manager = platform::localServiceManager());
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  QString name() const;
  // Where the waits between polls are spent; the manager's sleepMs when
  // not given (a window passes its event-loop wait).
  void setPause(std::function<void(uint32_t ms)> pause);
  // Where the manager's calls that write the store run (a start, with its
  // wait for the store's start lock, and a stop): a window passes a runner
  // that runs them on another thread while it serves its events
  // (off_thread.h). On the calling thread when not given.
  void setRunner(std::function<void(const std::function<void()>& call)> runner);
  // True when the service is open afterwards; an open service stays open.
  bool open();
  // The state (and the wait hint and check point); on failure false and
  // *error the HRESULT of the failure, else *error 0.
  bool queryStatus(ServiceState* state, Progress* progress = nullptr, int32_t* error = nullptr);
  ServiceState status();

  // A running or paused service counts as started. A stopping one is
  // waited for first; a start that goes pending is waited for, within the
  // service's wait hint, whoever made it: another starter's start found
  // under way (StartPending, or the manager's EALREADY) as this one's own.
  // A start the store could not record fails with nothing run
  // (lastStart().unrecordedIn), as does one that another process kept out
  // of the store for too long (lastStart().busyStore), and one whose start
  // lock could not be taken for another reason (lastStart().lockRefused).
  bool start();
  bool start(int argc, const wchar_t* const* argv);
  // Split with the CommandLineToArgvW rules; an empty text: no arguments.
  bool start(const QString& commandLine);
  bool start(const QStringList& arguments);
  // What the last start request of this object handed back: its mark when
  // this object made the start, the store's refusal when there was one.
  // Empty when that start was another starter's.
  const platform::ServiceStart& lastStart() const;
  // Ends the start this object made (its mark) while it has not brought
  // the service up; another starter's start is never ended. False when
  // there is none of its own to end (errno ESRCH), or the service runs
  // (EBUSY).
  bool endOwnStart();
  // False for a stopped service. Stops the active dependents first; ends a
  // start under way, whoever made it (the operator's stop).
  bool stop(int64_t timeoutMs);
  bool stopDependents(int64_t timeoutMs);

  bool waitForStatus(const Wait& wait);
  bool waitWhileStatus(Wait wait) { return wait.mode = 1, waitForStatus(wait); }
  bool waitUntilStatus(Wait wait) { return wait.mode = 2, waitForStatus(wait); }

  static ServiceState pendingTarget(ServiceState state);
  static bool install(const QString& name, const QString& displayName, const QString& programPath,
                      platform::ServiceControlManager& manager = platform::localServiceManager());

 private:
  bool startWith(const std::vector<std::wstring>& arguments);

  struct Private;
  std::unique_ptr<Private> d;
};
