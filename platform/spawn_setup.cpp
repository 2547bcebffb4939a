/*
 * Starts programs through posix_spawn from SpawnSetup's settings. Standard input comes from
 * inputFd_ or /dev/null and output goes to /dev/null. Errors go to errorFile_, to /dev/null when
 * quiet_ is set, and are otherwise inherited. Descriptors from 3 up are closed, signals reset, and
 * the working folder and a new session are optional. The child gets either the caller's environ or
 * the list given to setEnvironment, and environmentWith builds such a list.
 */
#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace platform {
namespace {

// The pointers point into texts, so texts must outlive them and stay unchanged; the extra slot
// holds the terminating null.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The name is the text before the first '='; an entry with no '=' counts as all name.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

void SpawnSetup::setEnvironment(std::vector<std::string> environment) {
  environment_ = std::move(environment);
  ownEnvironment_ = true;
}

std::vector<std::string> SpawnSetup::environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    // A change replaces every entry with its name. For example, environ {PATH=/bin, HOME=/h} and
    // changes {PATH=/x} give {HOME=/h, PATH=/x}, with changes added at the end.
    for (const std::string& change : changes) replaced = replaced || nameOf(change) == nameOf(text);
    if (!replaced) result.push_back(text);
  }
  result.insert(result.end(), changes.begin(), changes.end());
  return result;
}

int SpawnSetup::spawn(const std::string& path, const std::vector<std::string>& argv,
                      pid_t* pid) const {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (inputFd_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inputFd_, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errorFile_.empty()) {
    // O_NOFOLLOW refuses a symbolic link as the final component, O_TRUNC empties an existing file,
    // and 0600 applies only to a new one.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  } else if (quiet_) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child keeps only 0 to 2, whatever the caller had open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!workingFolder_.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder_.c_str());
  }
  // The caller may be a thread that blocks signals or a program that ignores
  // some; the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Every signal the caller handles or ignores starts at its default disposition in the child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession_) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp;
  if (ownEnvironment_) envp = pointersTo(environment_);
  const int rc = posix_spawn(pid, path.c_str(), &actions, &attributes, args.data(),
                             ownEnvironment_ ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns an error number, 0 on success, and does not set errno; pid is filled only
  // on success.
  return rc;
}

}  // namespace platform
