#include "dump_writer/dump_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "common/errors.h"
#include "common/process_log.h"
#include "common/vireo_log.h"
#include "dump_writer/crashed_process.h"
#include "dump_writer/minidump_writer.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/process_info.h"
#include "platform/shared_memory.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace {

std::string narrow(const std::wstring& text) { return platform::wideToUtf8(text); }

// The path a plain log opens for `path` (".log" added when missing).
std::wstring logFilePath(std::wstring path) {
  if (path.find(L".log") == std::wstring::npos) path += L".log";
  return path;
}

// Moves the lines so far to the crashed program's log folder and goes on
// logging there.
void moveLogTo(const std::wstring& writerLogPath) {
  const std::wstring target = logFilePath(writerLogPath);
  if (vr_util::Log* log = processLogger()) {
    const std::wstring current = log->fileName();
    log->close();
    // When the rename fails, the earlier lines stay where they were.
    if (!current.empty()) std::rename(narrow(current).c_str(), narrow(target).c_str());
  }
  setProcessLogger(new vr_util::Log(target, vr_util::Log::Info));
}

// Whether the crashed process has ended or is ending (killed as the writer
// came to stop it: it can no longer be traced, and the attach fails with
// EPERM, or with ESRCH once it is reaped).
bool hasEnded(uint32_t pid) {
  if (pid == 0) return false;
  const std::optional<platform::ProcessStat> stat = platform::processStat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X' || stat->exitBegun;
}

std::wstring displayName(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The mappings a full dump takes its pages from: the readable ones the
// process has used. Left out: mappings never touched, large reservations
// of address space (MAP_NORESERVE, such as a sanitizer's shadow memory:
// what Windows would call reserved, not committed), device memory (reading
// it may have effects) and the kernel's own pages. Of each mapping taken,
// only the touched pages go in (CrashedProcess::touchedPages): an 8 MiB
// thread stack that used two pages gives two pages, not 8 MiB.
bool inFullDump(const Mapping& m) {
  constexpr uint64_t kLargeReservation = 1ull << 30;
  const bool device = m.path.compare(0, 5, "/dev/") == 0 &&
                      m.path.compare(0, 9, "/dev/shm/") != 0 && m.path != "/dev/zero";
  const bool reservation = m.noReserve && m.end - m.start >= kLargeReservation;
  return m.readable && m.usedKb > 0 && !reservation && !device && m.path != "[vvar]" &&
         m.path != "[vsyscall]";
}

std::optional<minidump::Content> gatherContent(CrashedProcess& process, const DumpParams& params,
                                               const DumpOptions& options) {
  std::optional<CrashRecord> crash = process.readCrash(params.exceptionPointers);
  if (!crash) return std::nullopt;
  minidump::Content content;
  content.processId = params.processId;
  content.threads = process.threads();
  // The crashing thread waits in the crash handler; the dump shows it where
  // it crashed.
  for (minidump::Thread& thread : content.threads) {
    if (thread.id != params.threadId) continue;
    thread.registers = crash->registers;
    thread.stack = stackRange(crash->registers.rsp, process.maps());
    thread.interruptedStack = {};
  }
  content.modules = process.modules();
  minidump::Exception exception;
  exception.threadId = params.threadId;
  exception.code = crash->signal;
  exception.flags = crash->signalCode;
  exception.address = crash->address;
  exception.registers = crash->registers;
  content.exception = exception;
  content.fullMemory = options.dumpType == kMiniDumpWithFullMemory;
  if (content.fullMemory) {
    for (const Mapping& m : process.maps()) {
      if (!inFullDump(m)) continue;
      for (const minidump::MemoryRange& run : process.touchedPages(m)) {
        content.memory.push_back(run);
      }
    }
  }
  content.comment = options.info;
  content.linuxMaps = process.mapsText();
  return content;
}

// The hand-over is taken: nobody opens its event and block again (the
// crash handler starts no writer after one that got the event), so their
// names go now, whatever ends the crashed process or this writer later. The
// handler holds its own descriptors of both; where it gets to remove them
// itself, it finds them gone.
void removeHandOverNames(const std::wstring& connectionName) {
  const std::wstring event = dumpStartEventName(connectionName);
  if (!platform::NamedEvent::remove(event)) {
    logError("Can't remove the event %s (%s)", narrow(event).c_str(),
             platform::systemMessage(static_cast<uint32_t>(errno)).c_str());
  }
  const std::wstring block = dumpParamsMemoryName(connectionName);
  if (!platform::SharedMemory::remove(block)) {
    logError("Can't remove the file mapping %s (%s)", narrow(block).c_str(),
             platform::systemMessage(static_cast<uint32_t>(errno)).c_str());
  }
}

}  // namespace

std::unique_ptr<vr_util::Log> openWriterLog() {
  // The product key decides whether and where the writer logs; without a
  // file for today it stays silent until the hand-over names a log path.
  try {
    auto log = std::make_unique<vr_util::VireoLog>(L"vrdump", false);
    if (log->openToday()) return log;
  } catch (const std::exception&) {
  }
  return nullptr;
}

std::string infoLines(const std::wstring& info) {
  static const wchar_t kBlanks[] = L" \t\f\v\n\r";
  std::string lines;
  size_t begin = 0;
  while (begin <= info.size()) {
    size_t end = info.find(L',', begin);
    const bool commaFollows = end != std::wstring::npos;
    if (!commaFollows) end = info.size();
    std::wstring item = info.substr(begin, end - begin);
    item.erase(0, item.find_first_not_of(kBlanks));
    item.erase(item.find_last_not_of(kBlanks) + 1);
    if (!item.empty()) lines += "\t" + narrow(item) + (commaFollows ? "\n" : "");
    begin = end + 1;
  }
  return lines;
}

bool writeDump(const DumpParams& params, const DumpOptions& options) {
  if (!params.writerLogPath.empty()) moveLogTo(params.writerLogPath);
  const std::string info = infoLines(options.info);
  if (!info.empty()) logInfo("Target process additional info:\n%s", info.c_str());

  std::unique_ptr<CrashedProcess> process =
      CrashedProcess::attach(static_cast<pid_t>(params.processId));
  if (process == nullptr) {
    logHResultFormat(platform::hresultFromWin32(platform::lastError()),
                     "Invalid operation with process %u", params.processId);
    if (hasEnded(params.processId)) {
      logError("Process %u ended before its dump was begun: no dump file is made",
               params.processId);
    }
    return false;
  }
  const std::string display = narrow(displayName(params.dumpPath));
  logInfo("Trying create minidump: %s", narrow(params.dumpPath).c_str());
  // The dump appears under its name only when complete.
  auto file = std::make_unique<platform::AtomicFile>(narrow(params.dumpPath));
  if (file->fd() < 0) {
    logHResultFormat(platform::hresultFromWin32(platform::lastError()), "Create file \"%s\" failed",
                     display.c_str());
    return false;
  }
  std::optional<minidump::Content> content = gatherContent(*process, params, options);
  const bool complete = content && minidump::writeMinidump(file->fd(), *content, *process);
  // Every read so far was of the held process only while it is still held;
  // a process killed meanwhile (a supervisor's stop, the OOM killer) leaves
  // a dump that is not whole.
  if (process->gone()) {
    file.reset();  // removes the partial file
    logHResultFormat(platform::hresultFromWin32(ESRCH), "Write dump file \"%s\"", display.c_str());
    logError("Process %u ended before its dump was complete: the partial dump file is removed",
             params.processId);
    return false;
  }
  if (!complete || !file->commit()) {
    logHResultFormat(platform::hresultFromWin32(platform::lastError()), "Write dump file \"%s\"",
                     display.c_str());
    return false;
  }
  logInfo("Dump file \"%s\" is written", display.c_str());
  return true;
}

int runDumpWriter(const std::vector<std::wstring>& tokens) {
  std::unique_ptr<vr_util::Log> ownLog = openWriterLog();
  if (ownLog != nullptr && ownLog->isOpen()) setProcessLogger(ownLog.release());

  DumpOptions options;
  if (const int rc = parseDumpOptions(tokens, options); rc != 0) return rc;
  try {
    std::unique_ptr<platform::NamedEvent> event =
        platform::NamedEvent::open(dumpStartEventName(options.connectionName));
    if (event == nullptr) {
      throw winapi_error_exception(platform::lastError(), "Connect to target process event");
    }
    if (event->wait(options.timeoutMs) == platform::NamedEvent::WaitResult::kTimedOut) {
      return kExitStartEventTimedOut;
    }
    std::unique_ptr<platform::SharedMemory> memory =
        platform::SharedMemory::open(dumpParamsMemoryName(options.connectionName), false);
    if (memory == nullptr) {
      throw winapi_error_exception(platform::lastError(), "Get shared memory of target process");
    }
    std::unique_ptr<platform::SharedMemoryView> view = memory->map(false);
    if (view == nullptr) throw winapi_error_exception(platform::lastError(), "Map shared memory");
    // A smaller object than the block would fault on reading.
    if (view->size() < DumpParams::kSize) throw winapi_error_exception(EINVAL, "Map shared memory");
    removeHandOverNames(options.connectionName);
    return writeDump(readDumpParams(view->data()), options) ? kExitDumpWritten
                                                            : kExitDumpNotWritten;
  } catch (const winapi_error_exception& e) {
    logError("%s", e.what());
    return exitCodeForError(static_cast<uint32_t>(e.code()));
  }
}
