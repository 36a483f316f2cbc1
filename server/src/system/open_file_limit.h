// The process's limit on open descriptors.
//
// Every connection, streamed file and probe pipe takes a descriptor, and
// many systems still start services with a soft limit of 1,024 under a far
// higher hard one: a household's idle connections alone could use it up.
// Called once at start-up, before the listener opens; any thread.
#pragma once

#include <cstdint>

namespace quillmar::system {

// Raises the soft RLIMIT_NOFILE to the hard limit (a failure keeps the soft
// one) and logs the limit in effect at DEBUG ("open file limit: {n}").
// Gives that limit.
uint64_t raise_open_file_limit();

}  // namespace quillmar::system
