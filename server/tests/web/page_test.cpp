/*
 * Checks the version text in the asset links, the origin cut from a URL, and two font sizes. The
 * version test rebuilds the hashed byte stream from web_assets() and runs it through the local
 * SipHash, so a change to the framing or the hash fails it. The page test then counts that
 * version's text in the rendered markup.
 */
#include "web/page.h"

#include <gtest/gtest.h>

#include "web/assets.h"

namespace quillmar::web {
namespace {

// A plain SipHash-1-3, written from the algorithm, to check the library-backed one.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

uint64_t reference_siphash13(const std::string& m) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;  // zero key
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t n = m.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    // Counting k down leaves m[i] in the lowest byte; the unsigned cast stops bytes from 0x80 up
    // from sign-extending.
    for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(m[i + k]);
    v3 ^= w;
    round();
    v0 ^= w;
  }
  // The last word has the length modulo 256 on top and up to seven leftover bytes below: for 10
  // bytes, m[8], m[9] and 10 << 56.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(static_cast<unsigned char>(m[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(WebPageTest, AssetVersionIsSipHash13OverTheAssetTable) {
  std::string input;
  for (const auto& a : web_assets()) {
    input += a.name;
    input += '\xff';
    uint64_t len = a.bytes.size();
    // Least significant byte first: 69652 (0x11014) goes in as 14 10 01, then five zero bytes.
    for (int i = 0; i < 8; ++i) input += static_cast<char>((len >> (8 * i)) & 0xff);
    input += a.bytes;
  }
  EXPECT_EQ(asset_version(), reference_siphash13(input));
  char hex[17];
  // Not zero-padded, so a small hash gives fewer than 16 digits.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(reference_siphash13(input)));
  EXPECT_EQ(asset_version_text(), hex);
}

TEST(WebPageTest, PageCarriesTheVersionEverywhere) {
  const std::string& page = render_index_page();
  EXPECT_EQ(page.find("{{v}}"), std::string::npos);
  const std::string v = "?v=" + asset_version_text() + "\"";
  size_t count = 0;
  for (size_t at = page.find(v); at != std::string::npos; at = page.find(v, at + 1)) ++count;
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(&render_index_page(), &page);
}

TEST(WebPageTest, PolicyOrigin) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // Only a slash after the scheme ends the origin, so a query without one stays.
  const Case cases[] = {
      {"https://tessary.quillmar.example", "https://tessary.quillmar.example"},
      {"https://tessary.quillmar.example/", "https://tessary.quillmar.example"},
      {"http://127.0.0.1:9000/base/path?x", "http://127.0.0.1:9000"},
      {"https://host?q=1", "https://host?q=1"},
      {"host/path", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_origin(c.url), c.origin) << c.url;
}

TEST(WebPageTest, AssetSizes) {
  EXPECT_EQ(find_asset("geist.woff2")->bytes.size(), 69652u);
  EXPECT_EQ(find_asset("geist-mono.woff2")->bytes.size(), 71368u);
}

}  // namespace
}  // namespace quillmar::web
