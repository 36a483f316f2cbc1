/*
 * Builds the file actions and attributes for one posix_spawnp call, so that the child's streams,
 * signals and process group are settled before its program runs, and returns the pid or the
 * start's error.
 */
#include "system/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace quillmar::system {

namespace {

// Releases posix_spawn's attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void direct(posix_spawn_file_actions_t& actions, int from, int to) {
  if (from >= 0) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
  } else {
    posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
  }
}

}  // namespace

Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // at() throws std::out_of_range on an empty vector, before anything is set up.
  const std::string& name = argv.at(0);
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  direct(setup.actions, options.stdout_fd, 1);
  direct(setup.actions, options.stderr_fd, 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset by name.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // Group 0 means a new group whose id is the child's own pid, which kill(-pid) relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call; the list must end in a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // posix_spawnp returns the error number itself; pid counts only when that is 0.
  if (rc != 0) return Error::os(rc);
  return pid;
}

}  // namespace quillmar::system
