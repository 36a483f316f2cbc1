/*
 * Checks how version text becomes a list of numbers, and when a known latest version counts as an
 * update. The second builds on the same number-by-number view, so text that can't be parsed never
 * leads to an update here.
 */
#include "shared/version_check.h"

#include "state_support.h"

namespace quillmar::shared {
namespace {

using quillmar::testing::open_test_state;
using quillmar::testing::TempDir;

using Parts = std::vector<uint64_t>;

TEST(VersionTest, ParsesNumbersAfterTrimAndPrefix) {
  // Leading lower-case v's go, and a "-" or "+" suffix after the numbers is cut. Each part must be
  // digits that fit 64 bits: 18446744073709551616 is one past the limit, while leading zeros don't
  // add to the value.
  const std::pair<const char*, std::optional<Parts>> cases[] = {
      {"1.2.3", Parts{1, 2, 3}},
      {"1.02", Parts{1, 2}},
      {"7", Parts{7}},
      {"  1.2 ", Parts{1, 2}},
      {"\n1.2\n", Parts{1, 2}},
      {"\xE3\x80\x80"
       "1.2\xC2\xA0",
       Parts{1, 2}},  // U+3000 and U+00A0 are white space
      {"v1.2", Parts{1, 2}},
      {"vv1.2", Parts{1, 2}},
      {"V1.2", std::nullopt},
      {"1.2.3-beta", Parts{1, 2, 3}},
      {"1.2.3+build.5", Parts{1, 2, 3}},
      {"1.2-rc.1+x", Parts{1, 2}},
      {"18446744073709551615", Parts{UINT64_MAX}},
      {"18446744073709551616", std::nullopt},
      {"1.00000000000000000000000001", Parts{1, 1}},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.2a", std::nullopt},
      {"1. 2", std::nullopt},
      {"+1", std::nullopt},
      {"\xFF"
       "1",
       std::nullopt},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version(text), parts) << text;
}

TEST(VersionTest, UpdateOnlyForANewerLatestVersion) {
  TempDir dir;
  auto state = open_test_state(dir);
  EXPECT_EQ(update_available(*state), std::nullopt);  // nothing known yet
  const std::pair<const char*, bool> cases[] = {
      {"1.2.0", true},       {"1.1.1", true},   {"1.10.0", true}, {"2", true},     {"1.1.0.1", true},
      {"v1.2.0", true},      {" 1.2.0 ", true}, {"1.1.0", false}, {"1.1", false},  {"1.1.0.0", false},
      {"1.1.0-beta", false}, {"1.0.9", false},  {"0.9", false},   {"1..2", false}, {"", false},
  };
  for (const auto& [latest, newer] : cases) {
    *state->latest_version.write() = std::string(latest);
    auto update = update_available(*state);
    if (newer) {
      // The text comes back as stored, with its prefix and blanks.
      EXPECT_EQ(update, std::optional<std::string>(latest)) << latest;
    } else {
      EXPECT_EQ(update, std::nullopt) << latest;
    }
  }
}

}  // namespace
}  // namespace quillmar::shared
