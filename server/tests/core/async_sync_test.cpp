/*
 * Exercises a mutex and a wake-up signal for coroutines: the order of waiters, the cancelling of a
 * wait, and exclusion across threads. Most tests run their tasks on one thread, where a task gives
 * way only at a co_await, so steps are ordered by yielding until the waiting count shows that the
 * others have queued. A wait that must not finish is raced against a short sleep, and the index of
 * the winner tells which side ended first.
 */
#include "core/async_sync.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// Long enough that a wait which was not woken loses the race; nothing is
// asserted about how long anything takes.
constexpr milliseconds NOT_WOKEN{20};

// Gives every other task that is ready a turn, then comes back.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Gives the other tasks turns until `ready` holds; false when it never did.
template <typename F>
Task<bool> turns_until(F ready) {
  // The bound makes a condition that never comes true fail the caller's check instead of looping
  // forever.
  for (int i = 0; i < 1000 && !ready(); ++i) co_await yield();
  co_return ready();
}

// Runs `task` and everything it spawns on one thread until all is done.
template <typename F>
void run_alone(F task) {
  asio::io_context io;
  // The closure `task` lives in this frame until run() returns, which matters because a lambda
  // coroutine reaches its captures through the closure. An exception that escapes the task is
  // rethrown out of run(), so it fails the test.
  asio::co_spawn(io, task(io), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(AsyncMutexTest, TryLockTakesOnlyAFreeMutex) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  // Unlocking early leaves the guard alive but empty, so the mutex can be taken again while
  // `first` is still in scope.
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
}

TEST(AsyncMutexTest, WaitersGetTheMutexInTurnAcrossWaits) {
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto waiter = [&](std::string name) -> Task<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name + " in");
    co_await yield();  // held across a wait, while the other task could run
    order.push_back(name + " out");
  };
  run_alone([&](asio::io_context& io) -> Task<void> {
    auto guard = co_await mutex.lock();
    asio::co_spawn(io, waiter("b"), asio::detached);
    // c is started only once b is queued; otherwise the order of the two waiters would not be
    // fixed.
    const bool b_queued = co_await turns_until([&] { return mutex.waiting() == 1; });
    EXPECT_TRUE(b_queued);
    asio::co_spawn(io, waiter("c"), asio::detached);
    const bool both_queued = co_await turns_until([&] { return mutex.waiting() == 2; });
    EXPECT_TRUE(both_queued);
    // The guard is still held here and goes when this coroutine ends, so "a out" is recorded
    // before b can enter.
    order.push_back("a out");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, CancelledWaitTakesNothing) {
  AsyncMutex mutex;
  // 99 is no index of the race, so a result that was never set can't pass for an outcome.
  size_t winner = 99;
  run_alone([&](asio::io_context&) -> Task<void> {
    auto held = mutex.try_lock();
    // `held` keeps the mutex taken, so the sleep wins with index 1 and the lock wait is cancelled.
    auto raced = co_await (mutex.lock() || sleep_for(NOT_WOKEN));
    winner = raced.index();
    EXPECT_EQ(mutex.waiting(), 0u);
    held->unlock();
    // The abandoned wait must not have been handed the mutex.
    auto after = mutex.try_lock();
    EXPECT_TRUE(after);
  });
  EXPECT_EQ(winner, 1u);
}

TEST(AsyncMutexTest, KeepsItsHoldersApartOnManyThreads) {
  AsyncMutex mutex;
  asio::io_context io;
  // Plain counters, shared by four threads: the mutex alone keeps their updates apart. Forty tasks
  // of 20 rounds each make the total 800.
  int inside = 0;
  int most_inside = 0;
  long total = 0;
  for (int t = 0; t < 40; ++t) {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (int i = 0; i < 20; ++i) {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            most_inside = std::max(most_inside, now);
            // Suspends while holding the mutex, so other tasks get to run and try to enter, and
            // this one may resume on another thread.
            co_await sleep_for(milliseconds(0));
            ++total;
            --inside;
          }
        },
        asio::detached);
  }
  // The tasks are spawned before the threads start, so run() finds work and doesn't return at
  // once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(total, 800);
}

TEST(NotifyTest, WakesEveryCurrentWaiter) {
  Notify signal;
  int woken = 0;
  run_alone([&](asio::io_context& io) -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      // The lambda itself is passed, not the task from calling it, so co_spawn keeps the closure
      // alive while the coroutine runs.
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            co_await signal.wait();
            ++woken;
          },
          asio::detached);
    }
    const bool all_wait = co_await turns_until([&] { return signal.waiting() == 3; });
    EXPECT_TRUE(all_wait);
    // Sent only after all three wait, since a wake-up is not kept for a task that arrives later.
    signal.notify_waiters();
    co_return;
  });
  EXPECT_EQ(woken, 3);
}

TEST(NotifyTest, KeepsNoPermitButATicketSeesAnEarlierWakeUp) {
  Notify signal;
  size_t late_waiter = 99;
  bool ticket_returned = false;
  run_alone([&](asio::io_context&) -> Task<void> {
    signal.notify_waiters();  // nobody waits: lost
    auto late = co_await (signal.wait() || sleep_for(NOT_WOKEN));
    late_waiter = late.index();

    // The ticket marks a point before the wake-up. No further wake-up follows, so the flag is set
    // only if the wait honours the earlier one.
    auto ticket = signal.ticket();
    signal.notify_waiters();
    co_await signal.wait(ticket);  // the wake-up came after the ticket
    ticket_returned = true;
  });
  EXPECT_EQ(late_waiter, 1u);
  EXPECT_TRUE(ticket_returned);
}

TEST(NotifyTest, CancelledWaitLeavesNothingBehind) {
  Notify signal;
  bool woken = false;
  run_alone([&](asio::io_context& io) -> Task<void> {
    auto first = co_await (signal.wait() || sleep_for(NOT_WOKEN));
    EXPECT_EQ(first.index(), 1u);
    // The cancelled wait must be out of the count, or the count of 1 awaited below could not stand
    // for the new waiter.
    EXPECT_EQ(signal.waiting(), 0u);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await signal.wait();
          woken = true;
        },
        asio::detached);
    const bool it_waits = co_await turns_until([&] { return signal.waiting() == 1; });
    EXPECT_TRUE(it_waits);
    signal.notify_waiters();
  });
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace quillmar
