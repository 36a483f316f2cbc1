/*
 * Turns waiting spells and byte counts into one deadline. A wait opens a spell and arms the
 * deadline; its end adds the spell to spent_ and disarms it. Bytes rearm it only when they meet
 * the quota during a wait. On expiry, late bytes are counted first, then the deadline is rearmed
 * or on_expiry_ runs.
 */
#include "http/progress_meter.h"

#include <algorithm>

namespace quillmar::http {

void ProgressMeter::begin() {
  moved_ = 0;
  spent_ = {};
  waiting_ = false;
}

ProgressMeter::Clock::time_point ProgressMeter::wait(Clock::time_point now) {
  if (!waiting_) {
    waiting_ = true;
    since_ = now;
  }
  return due();
}

void ProgressMeter::stop_waiting(Clock::time_point now) {
  if (!waiting_) return;
  spent_ += now - since_;
  waiting_ = false;
}

bool ProgressMeter::moved(size_t n, Clock::time_point now) {
  moved_ += n;
  if (moved_ < quota_) return false;
  moved_ = 0;
  spent_ = {};
  since_ = now;
  return waiting_;
}

ProgressMeter::Clock::time_point ProgressMeter::due() const {
  if (!waiting_) return Clock::time_point::max();
  // With a limit of 60 s and 20 s spent, a wait from t=100 is due at t=140.
  return since_ + (limit_ - spent_);
}

void ProgressLimit::begin() {
  meter_.begin();
  deadline_.expires_never();
}

void ProgressLimit::wait() {
  if (!limited_ || meter_.waiting()) return;
  const auto now = ProgressMeter::Clock::now();
  meter_.wait(now);
  arm(now);
}

void ProgressLimit::stop_waiting() {
  if (!meter_.waiting()) return;
  meter_.stop_waiting(ProgressMeter::Clock::now());
  deadline_.expires_never();
}

void ProgressLimit::moved(size_t n) {
  if (!limited_) return;
  const auto now = ProgressMeter::Clock::now();
  if (meter_.moved(n, now)) arm(now);
}

void ProgressLimit::arm(ProgressMeter::Clock::time_point now) {
  auto at = meter_.due();
  if (unseen_) at = std::min(at, now + LOOK_EVERY);
  deadline_.expires_at(at);
}

void ProgressLimit::expired() {
  // The ticker has let the deadline go, so it can be set again from here.
  const auto now = ProgressMeter::Clock::now();
  if (unseen_ && meter_.waiting()) {
    const size_t late = unseen_();
    if (late > 0) meter_.moved(late, now);
    // Late bytes short of the quota leave due() where it was, so a window that has run out still
    // reaches on_expiry_.
    if (meter_.due() > now) {
      arm(now);
      return;
    }
  }
  on_expiry_();
}

}  // namespace quillmar::http
