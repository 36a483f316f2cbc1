#include "main/allocator_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/text_blocks.h"

namespace quillmar::allocator_policy {
namespace {

constexpr size_t P = TextBlocks::PIECE_SIZE;

// Polls `done` for up to ten seconds, which a busy machine meets.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// The pool's spare pieces stay through the quiet spell, which a signal
// during it restarts, and go down to the reserve once it has passed.
TEST(HeapTrimmerTest, PoolGoesBackToItsReserveAfterTheQuietSpell) {
  const auto spell = std::chrono::milliseconds(300);
  HeapTrimmer trimmer(spell);
  {
    TextBlocks answer;
    answer.append(std::string(20 * P, 'a'));
  }
  ASSERT_GE(TextBlocks::pool_counts().idle, 20u);
  const auto signalled = std::chrono::steady_clock::now();
  trimmer.freed_in_bulk();
  std::this_thread::sleep_for(spell / 2);
  trimmer.freed_in_bulk();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return TextBlocks::pool_counts().idle == TextBlocks::POOL_RESERVE; }));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, spell);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, spell + spell / 2);

  // Again, for a later burst.
  {
    TextBlocks answer;
    answer.append(std::string(10 * P, 'b'));
  }
  ASSERT_GT(TextBlocks::pool_counts().idle, TextBlocks::POOL_RESERVE);
  trimmer.freed_in_bulk();
  EXPECT_TRUE(eventually([] { return TextBlocks::pool_counts().idle == TextBlocks::POOL_RESERVE; }));
}

}  // namespace
}  // namespace quillmar::allocator_policy
