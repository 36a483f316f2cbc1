// The coarse connection deadlines: due ones fire on the connection's thread,
// never early; moved-on and cancelled ones follow their last setting.
#include "http/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine_support.h"

namespace quillmar::http::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DeadlineTest, FiresOnceDueAndFollowsItsLastSetting) {
  struct Outcome {
    std::thread::id fired_on;
    std::thread::id runs_on;
    Clock::duration moved_after{};
    bool cancelled_fired = false;
  };
  Outcome outcome = run_task([]() -> Task<Outcome> {
    Outcome o;
    o.runs_on = std::this_thread::get_id();
    auto executor = co_await boost::asio::this_coro::executor;
    const auto start = Clock::now();
    bool cancelled_fired = false, moved_fired = false;
    // Cancelled first, so it would be due no later than the one moved on.
    Deadline cancelled(executor, [&] { cancelled_fired = true; });
    cancelled.expires_after(std::chrono::seconds(1));
    Deadline moved(executor, [&] {
      moved_fired = true;
      o.fired_on = std::this_thread::get_id();
    });
    moved.expires_after(std::chrono::seconds(1));
    cancelled.expires_never();
    moved.expires_after(std::chrono::seconds(2));
    while (!moved_fired) co_await sleep_for(std::chrono::milliseconds(20));
    o.moved_after = Clock::now() - start;
    o.cancelled_fired = cancelled_fired;
    EXPECT_FALSE(moved.pending());
    co_return o;
  }());
  EXPECT_EQ(outcome.fired_on, outcome.runs_on);
  EXPECT_GE(outcome.moved_after, std::chrono::seconds(2));
  EXPECT_FALSE(outcome.cancelled_fired);
}

}  // namespace
}  // namespace quillmar::http::test
