// A child program with pipes on its standard input and output, started with
// extra environment variables; killed and reaped with the object.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace daily_log_test {

// build/bin, beside the folder of the test programs.
inline std::filesystem::path binFolder() {
  // Resolves the test program's real path and goes up two folders, so
  // /x/build/tests/log_follow_test gives /x/build/bin.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// Owns the child's pid and both pipe ends; copying is deleted so only one object closes them and
// reaps the child.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child, except its stdin and stdout, which dup2
    // makes without the flag; if the child kept in[1], its input would never reach end of file.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // An inherited variable whose name is also in env is dropped, so the given value replaces it
      // rather than appearing twice; an empty value like VELMO_LOG_ROOT="" is still passed as
      // "VELMO_LOG_ROOT=".
      if (env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (std::string& a : argvText) argv.push_back(a.data());
    for (std::string& e : envText) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // On failure pid_ stays 0, so started() is false and the destructor kills nothing; the
    // parent's pipe ends are still kept and closed later.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ != 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ != 0; }
  pid_t pid() const { return pid_; }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as failure.
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == ssize_t(text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line of output; nullopt at its end or when none comes within a
  // generous bound that only guards against a hang.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Bytes after the newline stay in buffer_ for the next call; a last piece without a newline
      // is never returned.
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd fd = {output_, POLLIN, 0};
      // The 30-second deadline covers the whole call, so the wait shrinks after each chunk.
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      // Zero means the child's output has closed.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything up to the end of the output.
  std::string readAll() {
    std::string all;
    while (std::optional<std::string> line = readLine()) all += *line + "\n";
    return all;
  }

  // The exit code, or -1 when the child did not exit normally.
  int wait() {
    if (pid_ == 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing pid_ keeps the destructor from killing or waiting on a child already reaped; a
    // second wait() returns -1.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace daily_log_test
