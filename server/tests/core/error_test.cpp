/*
 * Checks how errors gather context, how they print as reports, and how a result carries either a
 * value or an error. Each context call wraps the error before it, so the last one added is the
 * outermost message and the first error is the root. With Refusal as the error type, a refusal is
 * kept as it is, and a lower error becomes a failure that holds it as the cause.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/refusal.h"

namespace quillmar {
namespace {

TEST(ErrorTest, ChainIsOutermostFirstAndJoinedByColons) {
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(e.to_string(), "outer: middle: root");
  EXPECT_EQ(e.message(), "outer");
}

TEST(ErrorTest, OsErrorNamesTheNumber) { EXPECT_EQ(Error::os(13).message(), "Permission denied (os error 13)"); }

TEST(ErrorTest, Reports) {
  struct Case {
    Error error;
    std::string report;
  };
  // An error without a cause prints one line. A single cause is indented but not numbered; several
  // are numbered from 0, outermost first, and further lines of a cause line up under its first.
  const Case cases[] = {
      {Error("can't read library x"), "Error: can't read library x\n"},
      {Error::os(13).context("creating data"),
       "Error: creating data\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {Error("line one\nline two").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: line one\n       line two\n"},
      {Error("x\ny").context("a"), "Error: a\n\nCaused by:\n    x\n    y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(ErrorTest, ResultCarriesValueOrContextualError) {
  Result<int> good = 4;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad = Error("inner");
  auto wrapped = std::move(bad).context("outer");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().to_string(), "outer: inner");
}

// A domain step that refuses in its own terms and passes lower errors up.
Result<int, Refusal> halve(Result<int> read) {
  // An error in `read` leaves the function here, turned into a Refusal; only a value reaches the
  // parity check.
  QM_ASSIGN_OR_RETURN(const int n, std::move(read));
  if (n % 2 != 0) return Refusal::invalid("odd");
  return n / 2;
}

TEST(ErrorTest, ResultWithRefusalKeepsRefusalsAndTurnsErrorsIntoFailures) {
  Result<int, Refusal> half = halve(8);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(*half, 4);

  Result<int, Refusal> odd = halve(3);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().kind(), Refusal::Kind::Invalid);
  EXPECT_EQ(odd.error().message(), "odd");
  EXPECT_FALSE(odd.error().cause().has_value());

  Result<int, Refusal> failed = halve(Error("disk").context("reading n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Refusal::Kind::Failed);
  ASSERT_TRUE(failed.error().cause().has_value());
  EXPECT_EQ(failed.error().cause()->to_string(), "reading n: disk");
}

TEST(ErrorTest, DefaultResultHoldsAnErrorUntilAssigned) {
  // A result that was never assigned reads as an error, so it can't be mistaken for a value.
  Result<std::string> plain;
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().to_string(), "no result yet");
  Result<std::string, Refusal> refused;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Refusal::Kind::Failed);
  refused = std::string("done");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, "done");
}

}  // namespace
}  // namespace quillmar
