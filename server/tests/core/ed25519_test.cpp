#include "core/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace quillmar::ed25519 {
namespace {

std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(Ed25519Test, PointCheckAgreesWithTheCurve) {
  ASSERT_GE(sodium_init(), 0);
  // Points of the main subgroup are points.
  for (int i = 0; i < 50; ++i) {
    unsigned char p[32];
    crypto_core_ed25519_random(p);
    EXPECT_TRUE(is_curve_point(bytes(p, 32)));
  }
  // Whatever the curve library accepts, the check accepts; about half of all
  // y values have no x at all.
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    unsigned char p[32];
    randombytes_buf(p, sizeof p);
    if (crypto_core_ed25519_is_valid_point(p)) {
      EXPECT_TRUE(is_curve_point(bytes(p, 32)));
    }
    if (!is_curve_point(bytes(p, 32))) ++refused;
  }
  EXPECT_GT(refused, 40);
  EXPECT_FALSE(is_curve_point(std::string(31, '\x01')));
}

TEST(Ed25519Test, EncodingsThatRfc8032DecodingRefuses) {
  // y = 1 and y = p - 1 have x = 0: with the sign bit set there is no such point.
  std::string identity_odd(32, '\0');
  identity_odd[0] = 1;
  identity_odd[31] = '\x80';
  std::string minus_one_odd(32, '\xff');
  minus_one_odd[0] = '\xec';
  // y = p and y = p + 1 (2^255 - 19 and one more) are not below p; reduced
  // they would be the points y = 0 and y = 1.
  std::string y_is_p(32, '\xff');
  y_is_p[0] = '\xed';
  y_is_p[31] = '\x7f';
  std::string y_is_p_plus_one = y_is_p;
  y_is_p_plus_one[0] = '\xee';
  for (const auto& key : {identity_odd, minus_one_odd, y_is_p, y_is_p_plus_one}) EXPECT_FALSE(is_curve_point(key));
}

TEST(Ed25519Test, SmallOrderKeysAreCurvePointsButNeverVerify) {
  // The identity (y = 1) and the point of order 2 (y = -1).
  std::string identity(32, '\0');
  identity[0] = 1;
  std::string order2(32, '\xff');
  order2[0] = '\xec';
  order2[31] = '\x7f';
  for (const auto& key : {identity, order2}) {
    EXPECT_TRUE(is_curve_point(key));
    EXPECT_FALSE(verify_strict(key, std::string(64, '\0'), "m"));
  }
}

TEST(Ed25519Test, VerifiesOnlyTheSignedMessage) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_keypair(pk, sk);
  const std::string message = "header.claims";
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  std::string key = bytes(pk, sizeof pk), signature = bytes(sig, sizeof sig);
  EXPECT_TRUE(verify_strict(key, signature, message));
  EXPECT_FALSE(verify_strict(key, signature, message + "x"));
  std::string flipped = signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(verify_strict(key, flipped, message));
  // S pushed above the group order by adding it (non-canonical S).
  std::string high = signature;
  high[63] = static_cast<char>(high[63] | 0xf0);
  EXPECT_FALSE(verify_strict(key, high, message));
  EXPECT_FALSE(verify_strict(key, signature.substr(0, 63), message));
}

}  // namespace
}  // namespace quillmar::ed25519
