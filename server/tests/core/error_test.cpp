#include "core/error.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(ErrorTest, ChainIsOutermostFirstAndJoinedByColons) {
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(e.to_string(), "outer: middle: root");
  EXPECT_EQ(e.message(), "outer");
}

TEST(ErrorTest, OsErrorNamesTheNumber) {
  EXPECT_EQ(Error::os(13).message(), "Permission denied (os error 13)");
}

TEST(ErrorTest, Reports) {
  struct Case {
    Error error;
    std::string report;
  };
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

}  // namespace
}  // namespace quillmar
