/*
 * Checks that parse_range gives the first byte of the first range in a header, and 0 when there is
 * none it can read.
 */
#include "playback/range_start.h"

#include <gtest/gtest.h>

namespace quillmar::playback {
namespace {

TEST(RangeStartTest, TheFirstRangesFirstByteOrZero) {
  // 18446744073709551615 is the largest value of uint64_t; one more doesn't fit and gives 0
  // instead of wrapping.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 0},
      {"bytes=1000-", 1000},
      {"bytes=1000-1999", 1000},
      {"bytes= 42 -50", 42},
      {"bytes=+7-", 7},
      {"bytes=5,9-", 5},
      {"bytes=18446744073709551615-", 18446744073709551615u},
      {"bytes=18446744073709551616-", 0},
      {"bytes=-500", 0},
      {"bytes=", 0},
      {"bytes", 0},
      {"Bytes=10-", 0},
      {"bytes=+-", 0},
      {"bytes=1x-", 0},
      {"items=10-", 0},
  };
  for (const auto& [header, start] : cases) EXPECT_EQ(parse_range(header), start) << header.value_or("(none)");
}

}  // namespace
}  // namespace quillmar::playback
