/*
 * Pins the text helpers to exact results on UTF-8 strings: trimming and splitting by Unicode white
 * space, checking and repairing bytes, counting code points and changing case. The tests are
 * independent and keep no state between them. Non-ASCII input is written as escapes, so the bytes
 * under test can be read off the source.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace quillmar::text {
namespace {

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Literals are cut after a hex escape because C++ would read a following a to f as more of the
  // escape: \x85 and then a would become one value too large for a char.
  const Case cases[] = {
      {"  Living room  ", "Living room"},
      {"\t\n\v\f\r x \r", "x"},
      {"\xc2\x85"
       "a"
       "\xc2\xa0",
       "a"},  // U+0085, U+00A0
      {"\xe3\x80\x80"
       "b"
       "\xe2\x80\xa8",
       "b"},  // U+3000, U+2028
      {"\xe2\x80\x8b"
       "c",
       "\xe2\x80\x8b"
       "c"},  // U+200B is not White_Space
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank("\xe2\x80\x83 "));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(TextTest, SplitAtRunsOfWhiteSpace) {
  using TextBlocks = std::vector<std::string_view>;
  EXPECT_EQ(text::split_white_space("0.52 0.58  0.59\n"), (TextBlocks{"0.52", "0.58", "0.59"}));
  EXPECT_EQ(text::split_white_space("\u3000a\u00A0b\tc "), (TextBlocks{"a", "b", "c"}));
  EXPECT_EQ(text::split_white_space(" \n\t"), TextBlocks{});
  EXPECT_EQ(text::split_white_space(""), TextBlocks{});
  EXPECT_EQ(text::split_white_space("one"), TextBlocks{"one"});
}

TEST(TextTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x8e\xac"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  // The lone 0xFF becomes U+FFFD, bytes EF BF BD, and its neighbours stay.
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(TextTest, CountsAndCases) {
  EXPECT_EQ(code_point_count("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(code_point_count("\xf0\x9f\x8e\xac"), 1u);
  EXPECT_EQ(to_upper("stra\xc3\x9f"
                     "e"),
            "STRASSE");
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(fold_case("MASSE"), fold_case("masse"));
}

}  // namespace
}  // namespace quillmar::text
