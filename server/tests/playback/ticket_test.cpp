/*
 * Tests signing and verifying of stream tickets, whose text is user id, expiry and MAC joined by
 * dots. The item id isn't in the text but does go into the MAC, so the verifier has to be told
 * which item is being asked for. Verification gives the holder, or nothing if the text, the MAC or
 * the time is wrong. Fixed keys and a fixed NOW make every result repeatable.
 */
#include "playback/ticket.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmar::playback {
namespace {

// Each byte is the seed plus seven times its index, cut to 8 bits: seed 1 gives 1, 8, 15 and so
// on. Different seeds give different keys.
shared::TicketKey test_key(uint8_t seed) {
  shared::TicketKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

constexpr int64_t NOW = 1'800'000'000;

// The MAC part of a ticket.
std::string mac_of(const std::string& ticket) { return ticket.substr(ticket.rfind('.') + 1); }

TEST(StreamTicketTest, SignsTheDocumentedText) {
  const std::string t = sign_stream_ticket(test_key(1), 7, 42, NOW + 86400);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(t.rfind("42.1800086400.", 0), 0u) << t;
  // 43 base64 characters without padding carry 258 bits, which is 32 bytes and two spare bits.
  EXPECT_EQ(mac_of(t).size(), 43u);
  for (char c : t) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') << t;
  // The same inputs give the same text; each input changes the MAC.
  EXPECT_EQ(t, sign_stream_ticket(test_key(1), 7, 42, NOW + 86400));
  // Item 8 instead of 7 leaves the visible numbers as they were, so only the MAC can show the
  // difference.
  EXPECT_NE(mac_of(t), mac_of(sign_stream_ticket(test_key(1), 8, 42, NOW + 86400)));
  EXPECT_NE(mac_of(t), mac_of(sign_stream_ticket(test_key(2), 7, 42, NOW + 86400)));
}

TEST(StreamTicketTest, AGoodTicketGivesItsPersonAndExpiry) {
  const std::string t = sign_stream_ticket(test_key(1), 7, 42, NOW + 86400);
  auto holder = verify_stream_ticket(test_key(1), t, 7, NOW);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->user_id, 42);
  EXPECT_EQ(holder->expiry, NOW + 86400);
  // The issue time isn't stored in the ticket; it is worked out as the expiry minus 86400 seconds.
  EXPECT_EQ(holder->issued_at(), NOW);
}

TEST(StreamTicketTest, ExpiryIsExclusive) {
  const std::string t = sign_stream_ticket(test_key(1), 7, 42, NOW);
  // A ticket is already expired in the second its expiry names; one second earlier it still
  // verifies.
  EXPECT_FALSE(verify_stream_ticket(test_key(1), t, 7, NOW));
  EXPECT_TRUE(verify_stream_ticket(test_key(1), t, 7, NOW - 1));
}

TEST(StreamTicketTest, NegativeNumbersAreSignedLikeAnyOther) {
  const std::string t = sign_stream_ticket(test_key(1), -3, -42, NOW + 5);
  EXPECT_EQ(t.rfind("-42.", 0), 0u);
  auto holder = verify_stream_ticket(test_key(1), t, -3, NOW);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->user_id, -42);
  // A negative expiry is always in the past.
  EXPECT_FALSE(verify_stream_ticket(test_key(1), sign_stream_ticket(test_key(1), 7, 42, -1), 7, 0));
}

TEST(StreamTicketTest, IssueTimeSaturatesAtTheBottom) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Subtracting 86400 from min + 5 would leave the signed range, so the result stops at min.
  EXPECT_EQ((TicketHolder{1, min + 5}).issued_at(), min);
  EXPECT_EQ((TicketHolder{1, std::numeric_limits<int64_t>::max()}).issued_at(),
            std::numeric_limits<int64_t>::max() - 86400);
}

TEST(StreamTicketTest, SignsAndPlusVariantsVerifyLikeThePlainNumbers) {
  const std::string mac = mac_of(sign_stream_ticket(test_key(1), 7, 42, NOW + 60));
  // The MAC belongs to the plain numbers 42 and 1800000060. These spellings still verify, so it is
  // compared with one made from the parsed values and not from the text received.
  for (const std::string prefix : {"+42.1800000060.", "0042.1800000060.", "42.+1800000060.", "42.001800000060."}) {
    auto holder = verify_stream_ticket(test_key(1), prefix + mac, 7, NOW);
    ASSERT_TRUE(holder) << prefix;
    EXPECT_EQ(holder->user_id, 42);
  }
}

TEST(StreamTicketTest, EveryMalformedOrForeignTicketFails) {
  const shared::TicketKey key = test_key(1);
  const std::string good = sign_stream_ticket(key, 7, 42, NOW + 60);
  const std::string mac = mac_of(good);
  std::string changed = good;
  // Picks a letter that surely differs from the present one. If the MAC ended in A, B would change
  // only the two spare bits, and even that must be refused.
  changed.back() = changed.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string ticket;
    int64_t item_id = 7;
  };
  // The good ticket is valid for item 7 at NOW, so a row fails because of its own change. The
  // number out of range is one above the largest int64_t. "AAAA" is proper base64 but decodes to
  // only 3 bytes, so the length of the MAC has to be checked as well.
  std::vector<Case> cases = {
      {"another item", good, 8},
      {"another key", sign_stream_ticket(test_key(2), 7, 42, NOW + 60)},
      {"empty", ""},
      {"one part", "42"},
      {"two parts", "42.1800000060"},
      {"two dots in a row", "42.." + mac},
      {"leading dot", ".1800000060." + mac},
      {"empty expiry", "42.." + mac},
      {"lone sign", "+.1800000060." + mac},
      {"blank in a number", "42 .1800000060." + mac},
      {"letter in a number", "4x2.1800000060." + mac},
      {"user id out of range", "9223372036854775808.1800000060." + mac},
      {"expiry out of range", "42.9223372036854775808." + mac},
      {"fourth part", good + ".x"},
      {"padding", good + "="},
      {"a character changed", changed},
      {"42 characters", good.substr(0, good.size() - 1)},
      {"44 characters", good + "A"},
      {"a byte above ASCII", good.substr(0, good.size() - 1) + "\xff"},
      {"empty MAC", "42.1800000060."},
      {"a shorter MAC that decodes", "42.1800000060.AAAA"},
      {"signed for another person", "43.1800000060." + mac},
      {"signed for another expiry", "42.1800000061." + mac},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_stream_ticket(key, c.ticket, c.item_id, NOW)) << c.name;
}

TEST(StreamTicketTest, TheStandardBase64AlphabetFails) {
  int tried = 0;
  for (uint8_t seed = 1; seed < 100; ++seed) {
    const std::string good = sign_stream_ticket(test_key(seed), 7, 42, NOW + 60);
    std::string standard = good;
    // Starts at the last dot, so a minus sign in the numbers would stay untouched and only the MAC
    // is rewritten.
    for (size_t i = good.rfind('.'); i < standard.size(); ++i) {
      if (standard[i] == '-') standard[i] = '+';
      if (standard[i] == '_') standard[i] = '/';
    }
    // A MAC with neither '-' nor '_' is spelled the same in both alphabets and would rightly
    // verify, so that seed is passed over.
    if (standard == good) continue;
    ASSERT_TRUE(verify_stream_ticket(test_key(seed), good, 7, NOW));
    EXPECT_FALSE(verify_stream_ticket(test_key(seed), standard, 7, NOW)) << standard;
    ++tried;
  }
  // Without this count the test would also pass if every seed had been passed over and nothing
  // compared.
  EXPECT_GT(tried, 10);
}

}  // namespace
}  // namespace quillmar::playback
