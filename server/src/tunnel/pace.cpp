/*
 * Scales the tunnel's durations and works out the growing pauses between attempts.
 */
#include "tunnel/pace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/env.h"

namespace quillmar::tunnel {

Pace Pace::from_env() {
  auto value = env::get_non_empty("QUILLMAR_TEST_TIME_SCALE");
  if (!value) return Pace();
  char* end = nullptr;
  double scale = std::strtod(value->c_str(), &end);
  if (end != value->c_str() + value->size() || !std::isfinite(scale) || scale <= 0) return Pace();
  return Pace(scale);
}

milliseconds Pace::operator()(milliseconds d) const {
  if (d.count() <= 0) return d;
  double scaled = static_cast<double>(d.count()) / scale_;
  // The cap keeps the value within llround's range at tiny scales; 1 ms at scale 100 rounds to 0
  // and is lifted to 1.
  return milliseconds(std::max<long long>(1, static_cast<long long>(std::llround(std::min(scaled, 1e15)))));
}

milliseconds Backoff::next_pause(bool lived_long) {
  if (lived_long) delay_ = FIRST;
  milliseconds pause = delay_;
  // Calls after short attempts give 1, 2, 4, 8, 16, 32, 60, 60 s.
  delay_ = std::min(delay_ * 2, MOST);
  return pause;
}

}  // namespace quillmar::tunnel
