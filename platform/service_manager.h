// Services: the stand-in for the Windows service control manager
// (OpenSCManager, OpenService, QueryServiceStatusEx, StartService,
// ControlService(SERVICE_CONTROL_STOP), EnumDependentServices, CreateService).
//
// A service is a command line plus a pid file. Its definition is the
// registry key HKLM\SYSTEM\CurrentControlSet\Services\<name> (64-bit view):
//   ImagePath       REG_SZ/REG_EXPAND_SZ  the command line, split with the
//                                         CommandLineToArgvW rules; start
//                                         arguments are appended
//   PidFile         REG_SZ   (optional)   the file in which a program that
//                                         detaches itself (Apache with
//                                         "-k start") writes its pid; without
//                                         it the started process is the
//                                         service
//   DependOnService REG_MULTI_SZ (opt.)   services this one depends on
//   WaitHint        REG_DWORD (optional)  ms a pending state may last
//                                         (default 30000)
// The manager keeps what it did in the sub-key "Status" of that key.
// States: Running while the pid file names a live process of the service's
// program (same executable base name, so a reused pid does not count);
// StopPending after a stop until that process has ended; StartPending after
// a start until the process runs, while the starting command still runs or,
// once it has ended, while the daemon it left has not yet written the pid
// file (a process of the program file whose environment holds the mark that
// this start put there), for at most the wait hint; Stopped otherwise, so a
// starter that ended without a daemon is Stopped at once, even while another
// copy of the same program runs. Start runs the command
// detached (detached_process.h), under the store's start lock, which every
// starter of the store's owner shares and no other user can take
// (StartLock::storeLockFile, start_lock.h), so that two starters never run a
// service twice (a start of the owner or root whose lock cannot be taken
// for another reason than a holder is refused: ServiceStart::lockRefused);
// stop sends SIGTERM to the service's process,
// and a stop of a service whose start has not brought it up (starting, or
// stopped while processes of that start still run) ends that start: every
// process of it gets SIGTERM.
// A start is recorded in "Status" before its command runs (one write, and
// one more for the started process's pid): a store that cannot record it
// (read-only, full) refuses the start and nothing runs.
// Each start of a service with PidFile hands its starter the start's mark,
// with which it may end that start alone (endStart), never another's.
// Check points do not advance. The process that starts a service records in
// "Status" how the started process ended, if it ends while the starter
// runs. The format is described in docs/services.md.
//
// Thread-safety: any thread; the state is re-read for every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/start_lock.h"

namespace platform {

class RegistryStore;

// SERVICE_STATUS's dwCurrentState values.
enum ServiceStateCode : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// The part of SERVICE_STATUS_PROCESS the tools read.
struct ServiceStatus {
  uint32_t currentState = kServiceStopped;
  uint32_t waitHint = 0;    // ms
  uint32_t checkPoint = 0;
  uint32_t processId = 0;
};

// What a start hands back to its starter besides its result.
struct ServiceStart {
  // The mark every process of this start carries (a service with PidFile;
  // empty otherwise): endStart ends this start, and only it.
  std::string mark;
  // Set when the start was refused because the store could not record it:
  // the store's folder (errno says why). Nothing of the start runs then.
  std::string unrecordedIn;
  // Set when the start was refused because another process held the
  // store's start lock for longer than a start waits (EWOULDBLOCK): the
  // store's folder, and that process (0 when not known). Nothing of the
  // start runs then.
  std::string busyStore;
  uint32_t storeHolder = 0;
  // Set when the start was refused because the store's start lock could
  // not be taken for another reason than a holder (a lock folder or file
  // that is refused, or that cannot be made or opened): that folder or
  // file, and what is wrong with it (errno says the system's reason when
  // lockFlaw is kNone). Nothing of the start runs then. Another user than
  // the store's owner has no lock of the owner's to take: its start goes
  // on without it, these two saying so (lockFlaw kNotOwner).
  std::string lockRefused;
  StartLock::Flaw lockFlaw = StartLock::Flaw::kNone;
};

// The calls a service controller makes, as an interface so that a test can
// script a service and its clock. Failures return false (or nullopt) with
// errno set: ENOENT no such service, EALREADY start of a service that is not
// stopped (ERROR_SERVICE_ALREADY_RUNNING: nothing is started), ESRCH stop of
// a service that is not running, EAGAIN stop of a service that is starting
// where that start cannot be ended, EBUSY ending a start whose service has
// come up, EEXIST creating a defined service, EWOULDBLOCK start while another
// starter has held the machine's start lock for longer than a start waits
// for it (nothing is started).
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;

  // OpenService: whether the service is defined.
  virtual bool openService(const std::wstring& name) = 0;
  virtual bool queryStatus(const std::wstring& name, ServiceStatus* status) = 0;
  // `start`, when given, receives what identifies the start (also when it
  // fails: a refusal of the store is said there).
  virtual bool startService(const std::wstring& name, const std::vector<std::wstring>& args,
                            ServiceStart* start = nullptr) = 0;
  // The status after the stop control was sent. Ends whatever start is
  // under way, whoever made it: an operator's stop.
  virtual bool stopService(const std::wstring& name, ServiceStatus* status) = 0;
  // Ends the start that handed out `mark` (ServiceStart::mark) while it has
  // not brought the service up: every process of it gets SIGTERM; the
  // status afterwards. Another starter's start is never touched: ESRCH when
  // nothing of this start runs (the mark empty included), EBUSY when the
  // service runs.
  virtual bool endStart(const std::wstring& name, const std::string& mark,
                        ServiceStatus* status) = 0;
  // The services that depend on `name` and are not stopped.
  virtual std::optional<std::vector<std::wstring>> activeDependents(const std::wstring& name) = 0;
  virtual bool createService(const std::wstring& name, const std::wstring& displayName,
                             const std::wstring& imagePath) = 0;

  // What the service's last start wrote as errors, as the system's event
  // log keeps it for a service that failed to start; empty when nothing was
  // kept.
  virtual std::string lastStartErrors(const std::wstring& /*name*/) { return std::string(); }
  // How the program of the service's last start ended (its exit code, or
  // the signal that ended it); nullopt while it runs or when that is not
  // known.
  virtual std::optional<ProcessExit> lastStartEnd(const std::wstring& /*name*/) {
    return std::nullopt;
  }
  // Whether the program of the service's last start still runs (a starting
  // command that has not ended, whatever the service's state).
  virtual bool lastStartRuns(const std::wstring& /*name*/) { return false; }

  // GetTickCount64 and Sleep, for the waits of a controller (a controller
  // may spend its waits elsewhere, Service::setPause).
  virtual uint64_t tickCountMs() = 0;
  virtual void sleepMs(uint32_t ms) = 0;
};

// The services defined in a registry store.
class LocalServiceManager : public ServiceControlManager {
 public:
  explicit LocalServiceManager(RegistryStore& store);

  static constexpr const wchar_t* kServicesKey = L"HKLM\\SYSTEM\\CurrentControlSet\\Services";
  static constexpr uint32_t kDefaultWaitHintMs = 30000;
  // How long a start waits for the lock that another starter holds.
  static constexpr uint32_t kStartLockWaitMs = 3000;

  bool openService(const std::wstring& name) override;
  // False with errno EACCES when the service may run where this user cannot
  // see it: its pid file, or the program of a process recorded for it,
  // cannot be read (another user's); status->processId then names that
  // process (0 for the pid file).
  bool queryStatus(const std::wstring& name, ServiceStatus* status) override;
  // Refused before anything runs when the store cannot record the start
  // (the store's errno: EROFS, ENOSPC, EACCES, ...; start->unrecordedIn the
  // store's folder). A program that ran and whose start could then not be
  // recorded is ended again, and the start fails the same way.
  bool startService(const std::wstring& name, const std::vector<std::wstring>& args,
                    ServiceStart* start = nullptr) override;
  // Of a service with PidFile whose start has not brought it up: ends that
  // start (StopPending until its processes have gone).
  bool stopService(const std::wstring& name, ServiceStatus* status) override;
  bool endStart(const std::wstring& name, const std::string& mark, ServiceStatus* status) override;
  std::optional<std::vector<std::wstring>> activeDependents(const std::wstring& name) override;
  bool createService(const std::wstring& name, const std::wstring& displayName,
                     const std::wstring& imagePath) override;
  // Of a service with PidFile: the starting command's standard error, kept
  // in "<PidFile>.start-errors" (a detaching program such as Apache writes
  // there only until it has detached).
  std::string lastStartErrors(const std::wstring& name) override;
  // Of the process the last start started (the starting command with
  // PidFile, else the service's process), as the process that started it
  // saw it end; not known when that process ended first, nor after a stop
  // of a service with PidFile.
  std::optional<ProcessExit> lastStartEnd(const std::wstring& name) override;
  // Of the same process: it has no recorded end and its process exists and
  // has not ended.
  bool lastStartRuns(const std::wstring& name) override;
  uint64_t tickCountMs() override;
  void sleepMs(uint32_t ms) override;

 private:
  RegistryStore& store_;
};

// The manager of the process's registry store.
ServiceControlManager& localServiceManager();

}  // namespace platform
