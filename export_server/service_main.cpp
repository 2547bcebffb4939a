#include "export_server/service_main.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/crash_handler.h"
#include "common/errors.h"
#include "common/vireo_log.h"
#include "export_server/api_server.h"
#include "export_server/build_info.h"
#include "export_server/service_log.h"
#include "export_server/service_options.h"
#include "export_server/stop_signals.h"

namespace exporting {

namespace {

const wchar_t kAppName[] = L"clip_export_server";

void install_crash_handler() {
  CrashDumpSettings crash;
  crash.fullDump = true;
  crash.appName = kAppName;
  crash.info = toWide(build_commit());
  crash.versionTag = toWide(build_short_commit());
  crash.timeoutSeconds = 30;
  installCrashHandler(crash);
}

// The C library's allocator, set before any thread starts. Its defaults
// suit neither side of the service: it raises the size from which a block
// is mapped on its own (and the free space a heap keeps at its end) to the
// largest mapped block freed, a list of several MB among them, so that every
// heap keeps up to two lists; and it makes up to eight heaps per CPU for
// threads that allocate at once. A fixed size of 1 MiB below every list
// answer of a few thousand tasks or more: such an answer is mapped, and
// given back when it is freed, whichever thread made it. The export's
// frame and packet buffers, all smaller, are reused from the heaps; a heap
// keeps up to 2 MiB free at its end, so they are not given back and
// faulted in again frame after frame. At most four heaps, so what smaller
// answers leave in them stays within a few answers' size, however many of
// the 128 connection threads served them.
void configure_allocator() {
  constexpr int kMappedFrom = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(std::min(4u, cpus)));
}

// A service holds a descriptor for each connection: the soft limit that a
// service manager or a desktop session starts it with (1,024) is raised to
// the hard one. ApiServer::start logs what that allows.
void raise_descriptor_limit() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur >= descriptors.rlim_max)
    return;
  descriptors.rlim_cur = descriptors.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &descriptors);  // else it keeps the limit it has
}

void init_logger() {
  try {
    auto* log = new vr_util::VireoLog(kAppName, false);
    setProcessLogger(log);
    // Opens today's file when the product key turns logging on; otherwise
    // the log follows the key from here on.
    log->openToday();
  } catch (const std::exception& first) {
    const std::string cause = first.what();
    try {
      setProcessLogger(new vr_util::VireoLog(kAppName, L"./logs", 3, false));
      service_log(1, "init_logger", "couldn't create common logger because: ", cause,
                  "\n => info logs will be in ", "./logs");
    } catch (const std::exception& second) {
      std::cout << "couldn't create logger because: " << second.what() << std::endl;
    }
  }
}

void print_args(const std::vector<std::string>& args) {
  const std::string line = argument_line(args) + "\n";
  std::cout << line << std::flush;
  service_log(3, "print_args", line);
}

void print_build_info() {
  const std::string text = build_info_text();
  std::cout << text << std::endl;
  service_log(3, "print_build_info", text);
}

}  // namespace

int run_service(int argc, char** argv, ExportRun run) {
  configure_allocator();
  raise_descriptor_limit();
  // Before any thread (the crash handler's, the log's watcher): only the
  // stop-signal thread takes SIGINT and SIGTERM.
  block_stop_signals();
  install_crash_handler();
  init_logger();

  ApiServer server(std::move(run));
  StopSignalWatcher watcher([&server] { server.stop(); });

  const std::vector<std::string> args(argv, argv + argc);
  print_args(args);

  ParsedOptions parsed = parse_options(args);
  if (!parsed.error.empty()) {
    std::cerr << parsed.error << std::endl;
    service_log(1, "wmain", "command line error: ", parsed.error);
    return 2;
  }
  ServiceOptions options = std::move(parsed.options);
  normalize_options(options);
  if (options.api.password.empty()) {
    if (const char* password = std::getenv(kPasswordVariable)) options.api.password = password;
  }
  const std::string summary = options_summary(options);
  service_log(3, "wmain", summary);

  if (options.help) {
    std::cout << options.help_text << std::endl;
    return 0;
  }
  if (options.version) {
    std::cout << version_line() << std::endl;
    return 0;
  }
  print_build_info();
  std::cout << summary << std::endl;

  try {
    server.configure(options.exports, options.api);
    std::cout << "listenning on http://" << options.ip << ":" << options.port << std::endl;
    if (!server.start(options.threads, options.ip, options.port)) {
      std::cerr << "cannot listen on " << options.ip << ":" << options.port << std::endl;
      service_log(1, "wmain", "cannot listen on ", options.ip, ":", options.port);
      return 1;
    }
  } catch (const std::exception& e) {
    service_log(1, "wmain", "server failed: ", e.what());
    std::cout << "server failed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace exporting
