#include "sessions/person_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillmar::sessions {
namespace {

// Each person has a bound of their own; a slot given back, however it goes
// (destroyed, or moved and then destroyed), makes room for one more.
TEST(PersonStreamsTest, EachPersonHoldsUpToTheBoundAndEndedStreamsMakeRoom) {
  PersonStreams streams(3);
  std::vector<StreamSlot> ben;
  for (int i = 0; i < 3; ++i) {
    auto slot = streams.hold(2);
    ASSERT_TRUE(slot) << i;
    ben.push_back(std::move(*slot));
  }
  EXPECT_FALSE(streams.hold(2));
  EXPECT_EQ(streams.held(2), 3u);
  // Another person is not held back by the first.
  auto anna = streams.hold(1);
  EXPECT_TRUE(anna);
  EXPECT_EQ(streams.held(1), 1u);

  ben.pop_back();
  EXPECT_EQ(streams.held(2), 2u);
  auto again = streams.hold(2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(streams.hold(2));
  ben.clear();
  again.reset();
  EXPECT_EQ(streams.held(2), 0u);
  EXPECT_TRUE(streams.hold(2));
}

// A lower bound holds back new streams only; those held stay until they end.
// A slot may outlive its registry.
TEST(PersonStreamsTest, ALoweredBoundKeepsHeldStreamsAndASlotOutlivesItsRegistry) {
  std::optional<StreamSlot> kept;
  {
    PersonStreams streams(4);
    auto a = streams.hold(5);
    auto b = streams.hold(5);
    ASSERT_TRUE(a && b);
    streams.set_limit(1);
    EXPECT_EQ(streams.limit(), 1u);
    EXPECT_FALSE(streams.hold(5));
    a.reset();
    EXPECT_FALSE(streams.hold(5));
    b.reset();
    kept = streams.hold(5);
    ASSERT_TRUE(kept);
  }
  kept.reset();
}

// More threads than the bound asking at once for one person never get more
// than the bound between them, and every slot given back is counted back.
TEST(PersonStreamsTest, RequestsAtOnceNeverPassTheBound) {
  constexpr size_t BOUND = 4;
  PersonStreams streams(BOUND);
  std::atomic<size_t> holding{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = streams.hold(9);
        if (!slot) continue;
        const size_t now = holding.fetch_add(1) + 1;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), BOUND);
  EXPECT_GE(most.load(), 1u);
  EXPECT_EQ(streams.held(9), 0u);
}

}  // namespace
}  // namespace quillmar::sessions
