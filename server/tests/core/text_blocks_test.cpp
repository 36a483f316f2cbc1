#include "core/text_blocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

constexpr size_t P = TextBlocks::PIECE_SIZE;

// A quiet spell no test outlasts: idle pieces stay while a test looks.
constexpr std::chrono::hours LONG_SPELL{1};

// Whether the idle pieces go down to the reserve once the quiet spell is
// short, within a limit that a busy machine meets; the long spell is back
// afterwards.
bool trimmed_to_reserve() {
  TextBlocks::set_pool_quiet_spell(std::chrono::milliseconds(10));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool trimmed = false;
  while (!trimmed && std::chrono::steady_clock::now() < limit) {
    trimmed = TextBlocks::pool_counts().idle == TextBlocks::POOL_RESERVE;
    if (!trimmed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  TextBlocks::set_pool_quiet_spell(LONG_SPELL);
  return trimmed;
}

// Appends of these sizes, filled with a running pattern, come back as the
// same text: every piece full but the last.
TEST(PiecesTest, AppendsFillPiecesInOrder) {
  const std::vector<std::vector<size_t>> cases = {
      {}, {1}, {P - 1, 1}, {P, 1}, {P - 3, 7, P, 2 * P + 5}, {3 * P}, {1, 1, 1, P}};
  for (const auto& appends : cases) {
    TextBlocks pieces;
    std::string expected;
    char next = 0;
    for (size_t n : appends) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk += static_cast<char>('a' + next++ % 26);
      pieces.append(chunk);
      expected += chunk;
    }
    EXPECT_EQ(pieces.size(), expected.size());
    EXPECT_EQ(pieces.piece_count(), (expected.size() + P - 1) / P);
    EXPECT_TRUE(pieces.text() == expected) << appends.size();
    for (size_t i = 0; i < pieces.piece_count(); ++i) {
      EXPECT_EQ(pieces.piece(i).size(), i + 1 < pieces.piece_count() ? P : expected.size() - i * P);
    }
  }
}

// Released pieces leave the others where they were; a moved-from TextBlocks is
// empty; the pool counts what is lent, keeps idle pieces for the next
// answers, and once nothing has been lent for the quiet spell, only a few.
TEST(PiecesTest, ReleaseMoveAndPool) {
  TextBlocks::set_pool_quiet_spell(LONG_SPELL);
  ASSERT_EQ(TextBlocks::pool_counts().in_use, 0u);
  TextBlocks a;
  a.append(std::string(3 * P + 10, 'x'));
  a.append('y');
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 4u);
  a.release_first(2);
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 2u);
  EXPECT_TRUE(a.piece(0).empty());
  EXPECT_TRUE(a.piece(1).empty());
  EXPECT_EQ(a.piece(2), std::string(P, 'x'));
  EXPECT_EQ(a.piece(3), std::string(10, 'x') + "y");
  a.release_first(1);  // nothing more to give back
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 2u);

  TextBlocks b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.piece_count(), 0u);
  EXPECT_EQ(b.piece(3), std::string(10, 'x') + "y");

  {
    TextBlocks many;
    many.append(std::string(20 * P, 'z'));
    EXPECT_EQ(TextBlocks::pool_counts().in_use, 22u);
  }
  // `b` still holds pieces: the twenty wait for the next answer.
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 2u);
  EXPECT_GE(TextBlocks::pool_counts().idle, 20u);
  TextBlocks c;
  c.append(std::string(5 * P, 'c'));
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 7u);
  b = std::move(c);
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 5u);
  EXPECT_EQ(b.text(), std::string(5 * P, 'c'));
  b = TextBlocks();
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 0u);
  EXPECT_GE(TextBlocks::pool_counts().idle, 22u);
  // Lent and given back again within the spell: the same pieces serve.
  {
    TextBlocks again;
    again.append(std::string(22 * P, 'a'));
    EXPECT_EQ(TextBlocks::pool_counts().idle, 0u);
  }
  EXPECT_TRUE(trimmed_to_reserve());
}

// However many pieces come back at once, at most POOL_LIMIT stay idle.
TEST(PiecesTest, IdlePiecesAreBounded) {
  TextBlocks::set_pool_quiet_spell(LONG_SPELL);
  TextBlocks keep;
  keep.append('k');
  {
    TextBlocks big;
    big.append(std::string((TextBlocks::POOL_LIMIT + 10) * P, 'b'));
  }
  EXPECT_EQ(TextBlocks::pool_counts().idle, TextBlocks::POOL_LIMIT);
  keep = TextBlocks();
  EXPECT_EQ(TextBlocks::pool_counts().idle, TextBlocks::POOL_LIMIT);
  EXPECT_TRUE(trimmed_to_reserve());
}

}  // namespace
}  // namespace quillmar
