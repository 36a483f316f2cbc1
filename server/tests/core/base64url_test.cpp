/*
 * Checks that unpadded base64url text is decoded strictly and that encoded bytes come back
 * unchanged.
 */
#include "core/base64url.h"

#include <gtest/gtest.h>

namespace quillmar::base64url {
namespace {

TEST(Base64UrlTest, StrictDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  // Seven characters carry 42 bits for five bytes, so the last two bits must be zero: 8 stands for
  // 60 and ends in 00, while 9 stands for 61, ends in 01 and is refused.
  const Case cases[] = {
      {"", std::string()},
      {"AA", std::string("\0", 1)},
      {"_-8", std::string("\xff\xef", 2)},
      {"aGVsbG8", std::string("hello")},
      {"aGVsbG8=", std::nullopt},  // padding
      {"aGVs bG8", std::nullopt},  // blank
      {"a+8", std::nullopt},       // standard alphabet
      {"a/8", std::nullopt},
      {"a\xff"
       "8",
       std::nullopt},  // a byte above ASCII
      {"a\xdf", std::nullopt},
      {"A", std::nullopt},   // one character over
      {"AB", std::nullopt},  // non-zero unused bits
      {"aGVsbG9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

TEST(Base64UrlTest, RoundTrip) {
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i * 37);
  std::string text = encode(bytes);
  // 32 bytes are 256 bits, which need 43 characters of six bits without padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode(text), bytes);
}

}  // namespace
}  // namespace quillmar::base64url
