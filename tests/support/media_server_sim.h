// Test support: runs tests/media_server_sim/media_server_sim.py on
// 127.0.0.1 with a free port, serving the recordings under a root folder.
// The simulator is found under VELMO_SOURCE_DIR (set by ctest), else under
// VELMO_SOURCE_DIR_DEFAULT when the test program defines it. It ends
// with the object, and on its own when this process goes away (its
// standard input is a pipe from here).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/python_program.h"

extern char** environ;

namespace test_support {

class MediaServerSim {
 public:
  // Throws std::runtime_error when the simulator cannot be started.
  explicit MediaServerSim(const std::string& root) {
    const char* source = std::getenv("VELMO_SOURCE_DIR");
#ifdef VELMO_SOURCE_DIR_DEFAULT
    if (source == nullptr) source = VELMO_SOURCE_DIR_DEFAULT;
#endif
    const std::string script =
        std::string(source != nullptr ? source : ".") + "/tests/media_server_sim/media_server_sim.py";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("media server simulator: no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* python = test_support::pythonProgram();
    const char* argv[] = {python, script.c_str(), "--address", "127.0.0.1",
                          "--port", "0", "--root", root.c_str(), nullptr};
    const int r = posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char**>(argv),
                               environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toSim_ = ::fdopen(in[1], "w");
    fromSim_ = ::fdopen(out[0], "r");
    if (r != 0) throw std::runtime_error("media server simulator cannot start");
    const std::string first = line();
    if (first.rfind("LISTENING ", 0) != 0) {
      throw std::runtime_error("media server simulator did not listen: " + first);
    }
    port_ = std::stoi(first.substr(first.rfind(' ') + 1));
  }

  ~MediaServerSim() {
    if (toSim_ != nullptr) std::fclose(toSim_);
    if (fromSim_ != nullptr) std::fclose(fromSim_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  MediaServerSim(const MediaServerSim&) = delete;
  MediaServerSim& operator=(const MediaServerSim&) = delete;

  int port() const { return port_; }

  // Replaces the configuration (see the simulator's docstring).
  void configure(const nlohmann::json& config) {
    const std::string answer = command("config " + config.dump());
    if (answer != "OK") throw std::runtime_error("media server simulator: " + answer);
  }

  // Every request so far: {"conn", "request", ...}, oldest first.
  nlohmann::json requests() { return nlohmann::json::parse(command("requests")); }

  // The recorded requests named `request`.
  nlohmann::json requests(const std::string& request) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests()) {
      if (r["request"] == request) out.push_back(r);
    }
    return out;
  }

 private:
  std::string command(const std::string& text) {
    std::fprintf(toSim_, "%s\n", text.c_str());
    std::fflush(toSim_);
    return line();
  }

  std::string line() {
    std::string out;
    int c;
    while ((c = std::fgetc(fromSim_)) != EOF && c != '\n') out += static_cast<char>(c);
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* toSim_ = nullptr;
  FILE* fromSim_ = nullptr;
};

}  // namespace test_support
