// Coarse per-connection deadlines, checked once a second.
//
// A connection keeps one Deadline and moves it on as it makes progress; no
// timer is armed per read or write. A ticker per worker thread wakes every
// second while any deadline of that thread is registered, and calls the
// expiry callback of each one that has passed (which closes or resets what
// it guards). An expiry therefore comes 0 to 1 s after its due time: time-outs
// counted in whole seconds stay exact to the second.
//
// Threads: a Deadline is made, moved on and destroyed on the worker thread
// whose I/O context runs its connection; the callback runs there too. The
// ticker is a service of that I/O context, so deadlines dropped with the
// context's pending tasks (at the end of the runtime) still find it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>

namespace quillmar::http {

class DeadlineTicker;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `executor` is the connection's (it runs the ticker of this thread).
  Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Due `d` from now.
  void expires_after(std::chrono::seconds d);
  // Due at `t`.
  void expires_at(Clock::time_point t);
  // Not due at all.
  void expires_never();
  bool pending() const { return due_ != Clock::time_point::max(); }

 private:
  friend class DeadlineTicker;

  DeadlineTicker* ticker_;
  std::function<void()> on_expiry_;
  Clock::time_point due_ = Clock::time_point::max();
  // The thread's list of registered deadlines.
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace quillmar::http
