/*
 * Checks that integers are parsed from whole decimal text only, and that arithmetic and conversion
 * stop at the ends of the 64-bit range instead of wrapping.
 */
#include "core/number.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmar::number {
namespace {

TEST(NumberTest, ParseI64) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  };
  // One sign and leading zeros are accepted; blanks, fractions and exponents are not. The long
  // values sit on each end of the range and one past it, where the result is nullopt, not a
  // clamped number.
  const Case cases[] = {
      {"15", 15},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // Arabic-Indic digit three
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.in), c.out) << c.in;
}

TEST(NumberTest, ParseUnsigned) {
  EXPECT_EQ(parse_u64("+4"), 4u);
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("-1"), std::nullopt);
  // Unlike parse_u64, parse_digits refuses a plus sign.
  EXPECT_EQ(parse_digits("+4"), std::nullopt);
  EXPECT_EQ(parse_digits("0012"), 12u);
}

TEST(NumberTest, SaturatesInsteadOfWrapping) {
  constexpr auto max = std::numeric_limits<int64_t>::max();
  constexpr auto min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(saturating_add(max, 1), max);
  EXPECT_EQ(saturating_add(min, -1), min);
  // Three times half of max is about 1.5 times max, so it stops at max.
  EXPECT_EQ(saturating_mul(max / 2, 3), max);
  EXPECT_EQ(saturating_mul(max, -2), min);
  EXPECT_EQ(clamp_to_i64(1e300), max);
  EXPECT_EQ(clamp_to_i64(-1e300), min);
  // NaN lies at neither end of the range and gives 0; a fraction is cut toward zero.
  EXPECT_EQ(clamp_to_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(clamp_to_i64(-2.7), -2);
}

}  // namespace
}  // namespace quillmar::number
