#include "core/text_blocks.h"
#include "core/heap_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <vector>

namespace quillmar {
namespace {

constexpr size_t P = TextBlocks::PIECE_SIZE;

// Counts the pool's signals that it went idle with pieces to spare.
std::atomic<int> g_signals{0};
void count_signal() { ++g_signals; }

// Whether the idle pieces go down to the reserve when released, after the
// pool said it had pieces to spare.
bool trimmed_to_reserve() {
  return TextBlocks::release_idle_pieces() > 0 && TextBlocks::pool_counts().idle == TextBlocks::POOL_RESERVE;
}

// Appends of these sizes, filled with a running pattern, come back as the
// same text: every piece full but the last. So do the same bytes written in
// place, into the room at the end and committed, which is never empty and
// never more than the rest of the last piece.
TEST(PiecesTest, AppendsFillPiecesInOrder) {
  const std::vector<std::vector<size_t>> cases = {{},      {1},         {P - 1, 1}, {P, 1}, {P - 3, 7, P, 2 * P + 5},
                                                  {3 * P}, {1, 1, 1, P}};
  for (bool in_place : {false, true}) {
    for (const auto& appends : cases) {
      TextBlocks pieces;
      std::string expected;
      char next = 0;
      for (size_t n : appends) {
        std::string chunk;
        for (size_t i = 0; i < n; ++i) chunk += static_cast<char>('a' + next++ % 26);
        expected += chunk;
        if (!in_place) {
          pieces.append(chunk);
          continue;
        }
        for (std::string_view rest = chunk; !rest.empty();) {
          const std::span<char> room = pieces.room();
          ASSERT_EQ(room.size(), P - pieces.size() % P);
          const size_t part = std::min(room.size(), rest.size());
          std::copy_n(rest.data(), part, room.data());
          pieces.commit(part);
          rest.remove_prefix(part);
        }
      }
      EXPECT_EQ(pieces.size(), expected.size());
      EXPECT_EQ(pieces.piece_count(), (expected.size() + P - 1) / P);
      EXPECT_TRUE(pieces.text() == expected) << appends.size() << (in_place ? " in place" : "");
      for (size_t i = 0; i < pieces.piece_count(); ++i) {
        EXPECT_EQ(pieces.piece(i).size(), i + 1 < pieces.piece_count() ? P : expected.size() - i * P);
      }
    }
  }
}

// Released pieces leave the others where they were; a moved-from TextBlocks is
// empty; the pool counts what is lent, keeps idle pieces for the next
// answers, signals once it has more idle than its reserve and nothing lent,
// and keeps pieces while any is lent.
TEST(PiecesTest, ReleaseMoveAndPool) {
  heap_release::set_handler(&count_signal);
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
  EXPECT_EQ(TextBlocks::release_idle_pieces(), 0u);  // `b` is lent
  const int signals_while_lent = g_signals.load();
  TextBlocks c;
  c.append(std::string(5 * P, 'c'));
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 7u);
  b = std::move(c);
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 5u);
  EXPECT_EQ(b.text(), std::string(5 * P, 'c'));
  b = TextBlocks();
  EXPECT_EQ(TextBlocks::pool_counts().in_use, 0u);
  EXPECT_GE(TextBlocks::pool_counts().idle, 22u);
  EXPECT_GT(g_signals.load(), signals_while_lent);
  // Lent and given back again within the spell: the same pieces serve.
  {
    TextBlocks again;
    again.append(std::string(22 * P, 'a'));
    EXPECT_EQ(TextBlocks::pool_counts().idle, 0u);
  }
  EXPECT_TRUE(trimmed_to_reserve());
  EXPECT_EQ(TextBlocks::release_idle_pieces(), 0u);
  heap_release::set_handler(nullptr);
}

// However many pieces come back at once, at most POOL_LIMIT stay idle.
TEST(PiecesTest, IdlePiecesAreBounded) {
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
