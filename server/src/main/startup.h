// The asynchronous main: the start-up sequence followed by serving.
//
// Runs on the runtime's threads; returns only when a start-up step fails.
#pragma once

#include "core/error.h"
#include "core/task.h"

namespace quillmar::startup {

Task<Status> async_main();

// Creates `dir` with every missing parent (mode 0777 before the umask); an
// existing directory is fine. Fails with "creating {dir}" and the system error.
Status create_data_dir(const std::string& dir);

}  // namespace quillmar::startup
