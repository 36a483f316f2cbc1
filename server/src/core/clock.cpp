/*
 * Drops the fraction of a second, so 1.9 s gives 1, and clamps negative counts to 0.
 */
#include "core/clock.h"

namespace quillmar {

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace quillmar
