// Asynchronous tasks without the weight of the whole I/O library.
//
// Task<T> is the coroutine type of every asynchronous function in the server.
// The operations declared here are implemented by the runtime (runtime.cpp),
// so code above the HTTP engine can sleep, spawn and hand work to the
// blocking pool without including sockets or timers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmar {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// Suspends the calling task for `d` (steady clock).
Task<void> sleep_for(std::chrono::milliseconds d);

// Starts `task` on the worker threads; nobody waits for it. A failure that
// escapes the task ends that task alone.
void spawn_detached(Task<void> task);

// The lanes of the blocking pool: each has its own queue and threads, so one
// kind of work can't hold up another.
enum class BlockingLane {
  Quick,     // short file system work: opens, stats, reads, listings
  Database,  // sections under the database mutex
  Long,      // jobs that may take seconds to minutes: scans, probes, the
             // account service, name resolution
  Read,      // token checks and sections on the read-only connections
};
inline constexpr size_t BLOCKING_LANES = 4;

// The threads of the Read lane: as many as the read-only connections, so
// that a read section never waits for a connection with a thread held.
inline constexpr size_t READ_LANE_THREADS = 4;

namespace detail {
// Runs `job` on the blocking pool; the caller resumes on its own executor.
// Rethrows what `job` threw.
Task<void> run_blocking_erased(std::function<void()> job, BlockingLane lane);
}  // namespace detail

// Runs `fn` on the blocking pool, in `lane`, and gives its result.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking_in(BlockingLane lane, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&fn] { fn(); };
    co_await detail::run_blocking_erased(std::move(job), lane);
  } else {
    std::optional<R> result;
    std::function<void()> job = [&fn, &result] { result.emplace(fn()); };
    co_await detail::run_blocking_erased(std::move(job), lane);
    co_return std::move(*result);
  }
}

// Runs `fn` on the blocking pool's quick lane and gives its result. Not a
// coroutine itself: a frame of its own would hold the result a second time
// while the job waits for a thread.
template <typename F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking_in(BlockingLane::Quick, std::move(fn));
}

}  // namespace quillmar
