// The progress meter: a window runs out only when it moved less than its
// quota in the limit's worth of waiting; moving the quota begins the next
// window, and time not spent waiting doesn't count.
#include "http/progress_meter.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine_support.h"

namespace quillmar::http {
namespace {

using Clock = ProgressMeter::Clock;
using std::chrono::seconds;

TEST(ProgressMeterTest, WindowsEndOnlyWhenTheyMoveLessThanTheQuotaWhileWaiting) {
  // Steps at whole seconds from the start; the meter has a limit of 10 s
  // and a quota of 100 bytes.
  struct Step {
    enum Kind { Wait, Stop, Move, Begin } kind;
    int at;        // seconds from the start
    size_t n = 0;  // bytes, for Move
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // When the window runs out after the last step, in seconds from the
    // start; nothing when the meter doesn't wait.
    std::optional<int> due;
  };
  using S = Step;
  const std::vector<Case> cases{
      {"waiting from the start", {{S::Wait, 0}}, 10},
      {"a byte at a time doesn't move the window",
       {{S::Wait, 0}, {S::Move, 1, 1}, {S::Move, 5, 1}, {S::Move, 9, 1}},
       10},
      {"bytes short of the quota don't either", {{S::Wait, 0}, {S::Move, 8, 99}}, 10},
      {"the quota in pieces begins the next window", {{S::Wait, 0}, {S::Move, 2, 60}, {S::Move, 7, 40}}, 17},
      {"a burst past the quota buys one window, no more", {{S::Wait, 0}, {S::Move, 3, 1000}, {S::Move, 4, 50}}, 13},
      {"the count starts over in each window", {{S::Wait, 0}, {S::Move, 3, 150}, {S::Move, 6, 60}}, 13},
      {"not waiting: no due time", {{S::Wait, 0}, {S::Stop, 4}}, std::nullopt},
      {"time not spent waiting doesn't count", {{S::Wait, 0}, {S::Stop, 4}, {S::Wait, 100}}, 106},
      {"a pause gives no fresh window", {{S::Wait, 0}, {S::Stop, 6}, {S::Wait, 50}, {S::Stop, 52}, {S::Wait, 60}}, 62},
      {"waiting again while waiting changes nothing", {{S::Wait, 0}, {S::Wait, 5}}, 10},
      {"bytes moved while not waiting count too", {{S::Wait, 0}, {S::Stop, 9}, {S::Move, 20, 100}, {S::Wait, 30}}, 40},
      {"the quota's bytes across waits",
       {{S::Wait, 0}, {S::Move, 3, 50}, {S::Stop, 4}, {S::Move, 10, 50}, {S::Wait, 20}},
       30},
      {"beginning again forgets the window",
       {{S::Wait, 0}, {S::Move, 1, 90}, {S::Stop, 9}, {S::Begin, 9}, {S::Move, 9, 90}, {S::Wait, 9}},
       19},
  };
  const Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressMeter meter(seconds(10), 100);
    for (const Step& s : c.steps) {
      const Clock::time_point now = start + seconds(s.at);
      switch (s.kind) {
        case Step::Wait: meter.wait(now); break;
        case Step::Stop: meter.stop_waiting(now); break;
        case Step::Move: {
          const Clock::time_point before = meter.due();
          const bool moved_on = meter.moved(s.n, now);
          // Told exactly when the due time moved.
          EXPECT_EQ(moved_on, meter.due() != before) << "at " << s.at;
          break;
        }
        case Step::Begin: meter.begin(); break;
      }
    }
    if (c.due) {
      EXPECT_TRUE(meter.waiting());
      EXPECT_EQ(meter.due(), start + seconds(*c.due));
    } else {
      EXPECT_FALSE(meter.waiting());
      EXPECT_EQ(meter.due(), Clock::time_point::max());
    }
  }
}

TEST(ProgressMeterTest, NoQuotaMakesEveryByteBeginAWindow) {
  ProgressMeter meter(seconds(10), 0);
  const Clock::time_point start{};
  meter.wait(start);
  EXPECT_TRUE(meter.moved(1, start + seconds(7)));
  EXPECT_EQ(meter.due(), start + seconds(17));
}

TEST(ProgressLimitTest, BytesToldLateWhileWaitingBeginTheNextWindow) {
  // A limit of 1 s and 100 bytes; the transfer's late bytes are asked for
  // while it waits, and the first answer is a quota's worth.
  struct Outcome {
    Clock::duration expired_after{};
    int asked = 0;
  };
  Outcome outcome = test::run_task([]() -> Task<Outcome> {
    Outcome o;
    auto executor = co_await boost::asio::this_coro::executor;
    bool expired = false;
    ProgressLimit limit(
        executor, [&] { expired = true; }, seconds(1), 100);
    limit.count_late([&] { return ++o.asked == 1 ? size_t{100} : size_t{0}; });
    const auto start = Clock::now();
    limit.begin();
    limit.wait();
    while (!expired) co_await sleep_for(std::chrono::milliseconds(20));
    o.expired_after = Clock::now() - start;
    co_return o;
  }());
  // The first look found the quota, so a second whole window ran.
  EXPECT_GE(outcome.expired_after, seconds(2));
  EXPECT_GE(outcome.asked, 2);
}

}  // namespace
}  // namespace quillmar::http
