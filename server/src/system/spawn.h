// Starting an outside program (the probe, the browser launch).
//
// The program is started with an argument vector, never through a shell,
// found through the PATH the process has at the time of the call, with the
// server's environment and working folder, standard input on /dev/null,
// SIGPIPE back at its default (the server ignores it) and no signal
// blocked. The caller waits for it.
//
// Any thread; posix_spawnp doesn't block on the program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::system {

struct SpawnOptions {
  // Where the program's standard output and error go; -1 for /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A process group of its own, so that the caller can end the program and
  // what it started in one kill(-pid).
  bool own_group = false;
};

// Starts `argv` (argv[0] is looked up on PATH). Gives the child's pid, or
// the system error of the start.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace quillmar::system
