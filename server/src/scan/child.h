// Running an outside program to its end and taking its standard output.
//
// The program is started as system::spawn_program starts it (argument
// vector, PATH, standard input on /dev/null, SIGPIPE at its default), in a
// process group of its own. Standard error is read and thrown away, so a
// chatty program never stalls on a full pipe. When the time limit passes or
// the output grows past its limit, the whole group is killed (a wrapper
// script and what it started alike) and reaped.
//
// Blocking: call it from the blocking pool only. Any number of threads may
// run children at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmar::scan {

struct ChildExit {
  // True only for an exit with status 0.
  bool succeeded = false;
  // The output grew past its limit: the group was killed and reaped, and
  // nothing of the output is kept.
  bool output_cut_off = false;
  std::string stdout_text;
};

// Runs `argv` (argv[0] is looked up on PATH) until it ends or `limit`
// passes, or its standard output grows past `output_limit` bytes (then
// `output_cut_off`). Errors: the program can't be started ("can't run
// {name}: {os error}"), reading or waiting failed, or "{name} took longer
// than {n} s" after the group was killed.
Result<ChildExit> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            size_t output_limit = SIZE_MAX);

}  // namespace quillmar::scan
