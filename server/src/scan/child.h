// Running an outside program to its end and taking its standard output.
//
// The program is started with an argument vector, never through a shell,
// found through the PATH the process has at the time of the call, with the
// server's environment and working folder, standard input on /dev/null and
// SIGPIPE back at its default. Standard error is read and thrown away, so a
// chatty program never stalls on a full pipe. The program runs in a process
// group of its own; when the time limit passes, the whole group is killed
// (a wrapper script and what it started alike) and reaped.
//
// Blocking: call it from the blocking pool only. Any number of threads may
// run children at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::scan {

struct ChildExit {
  // True only for an exit with status 0.
  bool succeeded = false;
  std::string stdout_text;
};

// Runs `argv` (argv[0] is looked up on PATH) until it ends or `limit`
// passes. Errors: the program can't be started ("can't run {name}: {os
// error}"), reading or waiting failed, or "{name} took longer than {n} s"
// after the group was killed.
Result<ChildExit> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace quillmar::scan
