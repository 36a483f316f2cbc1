/*
 * Runs a waiting supervisor and a coroutine that switches the relay off on one io_context, and
 * checks that the switch wakes the waiter once. Both run on the thread that calls io.run(), so the
 * locals they share need no lock.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/typed_settings.h"
#include "state_support.h"

namespace quillmar::shared {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// Long enough that a wait which was not woken loses the race.
constexpr milliseconds NOT_WOKEN{20};

TEST(RelaySwitchTest, WakesTheWaitingSupervisorOnce) {
  quillmar::testing::TempDir dir;
  auto state = quillmar::testing::open_test_state(dir);
  int wake_ups = 0;
  bool seen_enabled = true;
  asio::io_context io;
  auto supervisor_and_switch = [&]() -> Task<void> {
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          while (true) {
            // The wait races a timer of 100 ms (20 * 5). Index 1 means the timer won, which ends
            // the loop and lets io.run() return.
            auto r = co_await (state->relay_changed.wait() || sleep_for(NOT_WOKEN * 5));
            if (r.index() == 1) co_return;
            ++wake_ups;
            seen_enabled = state->relay_enabled.load();
          }
        },
        asio::detached);
    // The signal keeps no permit: the switch must come once the supervisor waits.
    for (int i = 0; i < 1000 && state->relay_changed.waiting() == 0; ++i) {
      // Each post yields to the io_context, so the spawned supervisor gets its turn to reach the
      // wait.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_EQ(state->relay_changed.waiting(), 1u);
    EXPECT_TRUE(set_relay_enabled(*state->database.lock(), *state, false).ok());
  };
  // An exception of the coroutine is rethrown out of io.run(), so it fails the test.
  asio::co_spawn(io, supervisor_and_switch(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(wake_ups, 1);
  EXPECT_FALSE(seen_enabled);
}

}  // namespace
}  // namespace quillmar::shared
