// daily_log_probe: a small program of the system's kind for the tests of the
// product lookup and the daily log. Copies of it are placed in install
// folders, since the lookup looks at where the executable really lies.
//
//   daily_log_probe detect
//       prints "detected=<type|none>" and "key=<product key|none>"
//   daily_log_probe keys [--once]
//       prints "key=<product key|none>" at once and again for each line on
//       standard input; --once turns on one lookup per process first
//   daily_log_probe spawn PROGRAM [ARG...]
//       runs PROGRAM as its child and ends with the child's exit code
//   daily_log_probe log NAME [--once]
//       installs a registry-controlled daily log named NAME (--once: with one
//       product lookup per process), prints "open 0|1", then "level L E" and
//       "path P" after the log has handled each report of the watcher, and
//       obeys lines on standard input: "write LEVEL TEXT" (answers
//       "written"), "file" (answers "file PATH"), "quit".
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "common/log_settings.h"
#include "common/process_log.h"
#include "common/product_install.h"
#include "common/vireo_log.h"
#include "platform/text.h"

extern char** environ;

namespace {

std::mutex g_outputMutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int detect() {
  const std::optional<vr_util::InstalledSoftware> found = vr_util::detectSoftwareType();
  const vr_util::ProductKey key = vr_util::openProductKey();
  say("detected=" + (found ? std::to_string(found->type) : std::string("none")));
  say("key=" + (key ? platform::wideToUtf8(key.path()) : std::string("none")));
  return 0;
}

std::string keyText() {
  const vr_util::ProductKey key = vr_util::openProductKey();
  return "key=" + (key ? platform::wideToUtf8(key.path()) : std::string("none"));
}

int keys() {
  say(keyText());
  for (std::string line; std::getline(std::cin, line);) say(keyText());
  return 0;
}

int spawn(int argc, char** argv) {
  pid_t child = 0;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 126;
  (void)argc;
  return WEXITSTATUS(status);
}

int logSession(const std::wstring& name) {
  auto* log = new vr_util::VireoLog(name, false);
  const bool open = log->openToday();
  setProcessLogger(log);
  // Connected after the log's own slots, so these run once the log has
  // handled the report.
  vr_util::LogLevelWatcher::connectLevelChanged([](unsigned level, bool enabled) {
    say("level " + std::to_string(level) + " " + (enabled ? "1" : "0"));
  });
  vr_util::LogLevelWatcher::connectPathChanged(
      [](const std::wstring& path) { say("path " + platform::wideToUtf8(path)); });
  say(std::string("open ") + (open ? "1" : "0"));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "file") {
      say("file " + processLogFileNameA());
    } else if (line.rfind("write ", 0) == 0) {
      const size_t blank = line.find(' ', 6);
      const int level = std::stoi(line.substr(6, blank - 6));
      logPrint(level, "%s", blank == std::string::npos ? "" : line.c_str() + blank + 1);
      say("written");
    } else {
      say("unknown " + line);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string last = argv[argc - 1];
  if (mode != "spawn" && last == "--once") {
    vr_util::lookUpProductOncePerProcess();
    --argc;
  }
  if (mode == "detect") return detect();
  if (mode == "keys") return keys();
  if (mode == "spawn" && argc > 2) return spawn(argc - 2, argv + 2);
  if (mode == "log" && argc > 2) return logSession(platform::utf8ToWide(argv[2]));
  std::fputs(
      "usage: daily_log_probe detect | keys [--once] | spawn PROGRAM [ARG...] | log NAME "
      "[--once]\n",
      stderr);
  return 2;
}
