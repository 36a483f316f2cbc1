#include "tunnel/pace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace quillmar::tunnel {
namespace {

using std::chrono::milliseconds;

std::vector<long> pauses(Backoff& b, const std::vector<bool>& lived_long) {
  std::vector<long> out;
  for (bool l : lived_long) out.push_back(b.next_pause(l).count() / 1000);
  return out;
}

TEST(BackoffTest, DoublesToSixtySecondsAndResets) {
  Backoff b;
  EXPECT_EQ(pauses(b, std::vector<bool>(9, false)), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A tunnel that lived long: 1 s, then doubling again.
  EXPECT_EQ(pauses(b, {true, false, false}), (std::vector<long>{1, 2, 4}));
  // A switch-off: 1 s now, 2 s after the next failure.
  b.reset();
  EXPECT_EQ(pauses(b, {false, false}), (std::vector<long>{1, 2}));
  // Short attempts never shorten the pause.
  EXPECT_EQ(pauses(b, {false}), (std::vector<long>{4}));
}

TEST(PaceTest, DividesEveryDurationBySettledScale) {
  struct Case {
    const char* value;
    double scale;
  };
  const Case cases[] = {{"50", 50}, {"2.5", 2.5}, {"0", 1}, {"-3", 1}, {"x", 1}, {"10s", 1}, {"", 1}, {"inf", 1}};
  for (const auto& c : cases) {
    setenv("QUILLMAR_TEST_TIME_SCALE", c.value, 1);
    EXPECT_EQ(Pace::from_env().scale(), c.scale) << c.value;
  }
  unsetenv("QUILLMAR_TEST_TIME_SCALE");
  EXPECT_EQ(Pace::from_env().scale(), 1);

  EXPECT_EQ(Pace()(milliseconds(25000)), milliseconds(25000));
  EXPECT_EQ(Pace(50)(milliseconds(25000)), milliseconds(500));
  EXPECT_EQ(Pace(1e9)(milliseconds(1000)), milliseconds(1));  // never 0: a pause stays a pause
  EXPECT_EQ(Pace(50)(milliseconds(0)), milliseconds(0));
}

}  // namespace
}  // namespace quillmar::tunnel
