// The library's two exports: a new player and the process-wide cache.
#include <memory>
#include <mutex>
#include <new>

#include "common/process_log.h"
#include "common/vireo_log.h"
#include "playback/build_commit.h"
#include "playback/producer/archive_producer.h"

namespace {

std::mutex logSetUp;

void ensureModuleLog() {
  std::lock_guard<std::mutex> hold(logSetUp);
  if (processLogger() != nullptr) return;
  try {
    auto log = std::make_unique<vr_util::VireoLog>(L"ArchiveProducerLib", false);
    log->setFileBaseName(L"vrarchive_producer");
    if (log->openToday()) setProcessLogger(log.release());
  } catch (const std::exception&) {
    // No log this time; the next call tries again.
  }
}

}  // namespace

IVRArchiveProducer* create_archive_producer() {
  ensureModuleLog();
  try {
    if (vr_util::Log* log = processLogger(); log != nullptr && log->level() >= 3) {
      logInfo("Media client commit is %s", playback::buildCommit());
    }
    return new (std::nothrow) producer::ArchiveProducer();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Never destroyed: the plug-ins' streaming threads, which the process's end
// does not wait for, look up and purge it until the process ends.
archive_cache* get_archive_cache() {
  static archive_cache* const cache = new archive_cache;
  return cache;
}
