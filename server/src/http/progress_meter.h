// The progress limit of a request body or an answer, as a rate: while it
// waits on its client, a transfer must move `quota` bytes in every `limit`.
//
// A rule of "no byte for this long" would let a client that sends or takes
// one byte at a time hold a stream for good; a rule of bytes per window
// does not, and a player that reads in bursts with pauses shorter than the
// limit is never cut.
//
// ProgressMeter is the arithmetic, over the times it is given: it counts the
// bytes moved since its window began, and once they reach the quota a new
// window begins with nothing counted and the whole limit ahead. Bytes past
// the quota are not carried over, so a burst buys one window and no more.
// Only time spent waiting on the client counts against a window: while the
// server produces (reads the disk, runs the handler) the window stands
// still, so a slow source costs the client nothing, and a pause of the
// server's gives it no fresh window either.
//
// ProgressLimit drives a Deadline by a meter: the deadline is due when the
// current window runs out, and only while the transfer waits. A transfer
// that learns of some of its bytes only late (a socket that wakes its
// writer only once much of its buffer is free) is asked for them about once
// a second while it waits, through `unseen`, so that they begin the next
// window close to when they moved.
//
// Threads: a ProgressMeter has none of its own; a ProgressLimit belongs to
// the worker thread of its connection, as its Deadline does.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

#include "http/deadline.h"

namespace quillmar::http {

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // A quota of 0 makes any byte start a new window.
  ProgressMeter(Clock::duration limit, size_t quota) : limit_(limit), quota_(quota) {}

  // A new body or answer: its first window, nothing moved, not waiting.
  void begin();
  // The transfer waits on its client from `now` (nothing changes when it
  // already does). Gives the time the current window runs out.
  Clock::time_point wait(Clock::time_point now);
  // It no longer waits: the window's time stands still from `now`.
  void stop_waiting(Clock::time_point now);
  // `n` bytes of it moved at `now`. True when they began a new window while
  // the transfer waits, so that due() has moved.
  bool moved(size_t n, Clock::time_point now);
  // When the current window runs out; never while the transfer doesn't wait.
  Clock::time_point due() const;
  bool waiting() const { return waiting_; }

 private:
  const Clock::duration limit_;
  const size_t quota_;
  size_t moved_ = 0;
  // The window's waiting time before `since_`.
  Clock::duration spent_{};
  Clock::time_point since_{};
  bool waiting_ = false;
};

class ProgressLimit {
 public:
  // `on_expiry` ends the transfer (closes, resets) once a window has run
  // out. A `limit` of 0 is no limit: the deadline is never due.
  ProgressLimit(boost::asio::any_io_executor executor, std::function<void()> on_expiry, std::chrono::seconds limit,
                size_t quota)
      : meter_(limit, quota),
        on_expiry_(std::move(on_expiry)),
        deadline_(std::move(executor), [this] { expired(); }),
        limited_(limit.count() > 0) {}
  ProgressLimit(const ProgressLimit&) = delete;
  ProgressLimit& operator=(const ProgressLimit&) = delete;

  // As ProgressMeter's, at the present time.
  void begin();
  void wait();
  void stop_waiting();
  void moved(size_t n);
  bool waiting() const { return meter_.waiting(); }
  // Asked while the transfer waits for the bytes moved that were not told;
  // each byte is to be given once.
  void count_late(std::function<size_t()> unseen) { unseen_ = std::move(unseen); }

 private:
  static constexpr std::chrono::seconds LOOK_EVERY{1};
  // Sets the deadline at the window's end, or at the next look for late bytes.
  void arm(ProgressMeter::Clock::time_point now);
  void expired();

  ProgressMeter meter_;
  std::function<void()> on_expiry_;
  std::function<size_t()> unseen_;
  Deadline deadline_;
  const bool limited_;
};

}  // namespace quillmar::http
