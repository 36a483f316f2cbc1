// The wall clock in Unix seconds, as the database, JSON answers and the
// shared state count time. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmar {

// Seconds since the Unix epoch of `t`; 0 when it stands before 1970.
int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The current wall-clock second; 0 when the clock stands before 1970.
int64_t unix_now();

}  // namespace quillmar
