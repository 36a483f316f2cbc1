// The relay supervisor's timing: the back-off between attempts and the one
// clock scale every duration of the tunnel goes through.
//
// The scale is 1 in production. End-to-end tests set QUILLMAR_TEST_TIME_SCALE
// to a factor above 1 so that the minute-long pauses and the keep-alive's
// 45 seconds pass in milliseconds; the durations of this module (pauses, the
// 60-second rule, the looks at the link and the switch, the keep-alive, the
// time a refused answer's body is read for) are divided by it alike. The
// 15 s connect limit is not: a busy machine must not fail handshakes.
// Plain values; any thread.
#pragma once

#include <chrono>

namespace quillmar::tunnel {

using std::chrono::milliseconds;

class Pace {
 public:
  // Scale 1.
  Pace() = default;
  explicit Pace(double scale) : scale_(scale > 0 ? scale : 1) {}

  // The scale of QUILLMAR_TEST_TIME_SCALE: a number above 0, else 1.
  static Pace from_env();

  // `d` divided by the scale, at least 1 ms for a non-zero `d`.
  milliseconds operator()(milliseconds d) const;

  double scale() const { return scale_; }

 private:
  double scale_ = 1;
};

// The pause after each attempt: 1 s, doubling after every pause up to 60 s;
// back to 1 s after an attempt that lived more than 60 s or a switch-off.
// Durations here are unscaled; the supervisor scales them.
class Backoff {
 public:
  static constexpr milliseconds FIRST{1000};
  static constexpr milliseconds MOST{60000};

  // The pause to take now; `lived_long` when the attempt lasted more than
  // 60 s. The delay after it doubles.
  milliseconds next_pause(bool lived_long);

  // After a switch-off.
  void reset() { delay_ = FIRST; }

 private:
  milliseconds delay_ = FIRST;
};

}  // namespace quillmar::tunnel
