#include "auth/access_token.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "../refusal_text.h"
#include "core/base64url.h"

namespace quillmar::auth {
namespace {

// What a check answered: the claims' subject, the message of a SignedOut
// refusal, or the kind and message of any other.
std::string outcome(const TokenCheck& check) {
  if (check) return "ok:" + check->sub;
  const Refusal& refusal = check.error();
  if (refusal.kind() == Refusal::Kind::SignedOut) return refusal.message();
  return test_text::refusal_text(refusal);
}

class AccessTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    link_ = shared::Link{"srv-1", {{"k1", base64url::encode(std::string(reinterpret_cast<char*>(pk_), 32))}}};
  }

  std::string sign(const std::string& header, const std::string& claims) {
    std::string input = base64url::encode(header) + "." + base64url::encode(claims);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk_);
    return input + "." + base64url::encode(std::string(reinterpret_cast<char*>(sig), 64));
  }

  std::string check(const std::string& authorization, int64_t now = 1000) {
    http::Headers h;
    h.add("authorization", authorization);
    return outcome(verify_token_with(link_, h, now));
  }

  unsigned char pk_[32];
  unsigned char sk_[64];
  std::optional<shared::Link> link_;
};

const std::string HEADER = R"({"alg":"EdDSA","kid":"k1"})";
const std::string CLAIMS =
    R"({"iss":"quillmar-tessary","sub":"acc-1","name":"n","email":"e","aud":"srv-1","iat":1,"exp":2000})";

TEST_F(AccessTokenTest, RulesInOrder) {
  const std::string good = sign(HEADER, CLAIMS);
  struct Case {
    std::string authorization;
    std::string expected;
  };
  const Case cases[] = {
      {"Bearer " + good, "ok:acc-1"},
      {"Bearer  \t" + good + " \t", "ok:acc-1"},
      {"Bearer  \t ", "the access token is malformed"},
      {"Bearer", "sign in to continue"},
      {"bearer " + good, "sign in to continue"},
      {"Bearer\t" + good, "sign in to continue"},
      {"Bearer " + good + "\x7f", "sign in to continue"},
      {"Bearer " + good + ".", "the access token is malformed"},
      {"Bearer " + sign(R"({"alg":"EdDSA","kid":"k2"})", CLAIMS),
       "the access token was signed by a key this server doesn't know"},
      {"Bearer " + sign(R"({"alg":"eddsa","kid":"k1"})", CLAIMS), "the access token is malformed"},
      {"Bearer " +
           sign(HEADER,
                R"({"iss":"quillmar-tessary","sub":"acc-1","name":"n","email":"e","aud":"srv-2","iat":1,"exp":2000})"),
       "the access token is for a different server"},
      {"Bearer " +
           sign(HEADER,
                R"({"iss":"quillmar-tessary","sub":"acc-1","name":"n","email":"e","aud":"srv-1","iat":1,"exp":1000})"),
       "the access token has expired"},
      {"Bearer " + sign(HEADER, R"(["quillmar-tessary","acc-2","n","e",true,"srv-1",1,2000])"), "ok:acc-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.authorization), c.expected) << c.authorization;
  EXPECT_EQ(check("Bearer " + good, 1999), "ok:acc-1");
}

// The link checks its keys when it is built; a token signed under each kid
// gets the answer the key's form calls for, the same as before the check was
// moved out of the request.
TEST_F(AccessTokenTest, StoredKeysRefusedAsBefore) {
  const std::string good_key = link_->keys()[0].key;
  std::string y_is_two(32, '\0');  // (y^2 - 1) / (d y^2 + 1) is no square for y = 2
  y_is_two[0] = 2;
  std::string identity(32, '\0');  // a small-order point: a point, but never verifies
  identity[0] = 1;
  std::string y_is_p(32, '\xff');  // y = 2^255 - 19, not below p
  y_is_p[0] = '\xed';
  y_is_p[31] = '\x7f';
  struct Case {
    std::vector<shared::PublicKey> keys;
    std::string expected;
  };
  const std::string unknown = "the access token was signed by a key this server doesn't know";
  const Case cases[] = {
      {{{"k1", good_key}}, "ok:acc-1"},
      {{{"k0", "AAAA"}, {"k1", good_key}}, "ok:acc-1"},
      {{{"k1", "not base64url!"}}, "the access token is malformed"},
      {{{"k1", good_key + "="}}, "the access token is malformed"},
      {{{"k1", base64url::encode(std::string(31, '\x01'))}}, unknown},
      {{{"k1", good_key + "AAA"}}, unknown},  // 34 bytes
      {{{"k1", base64url::encode(y_is_two)}}, unknown},
      {{{"k1", base64url::encode(y_is_p)}}, unknown},
      {{{"k1", base64url::encode(identity)}}, "the access token's signature is invalid"},
      // The first key of a kid decides, even when a later one would verify.
      {{{"k1", base64url::encode(y_is_two)}, {"k1", good_key}}, unknown},
      {{{"k2", good_key}}, unknown},
  };
  const std::string token = "Bearer " + sign(HEADER, CLAIMS);
  for (const auto& c : cases) {
    link_ = shared::Link{"srv-1", c.keys};
    EXPECT_EQ(check(token), c.expected) << c.keys.back().key;
    // A copy keeps the checked keys.
    std::optional<shared::Link> copy = *link_;
    http::Headers h;
    h.add("authorization", token);
    EXPECT_EQ(outcome(verify_token_with(copy, h, 1000)), c.expected);
  }
}

TEST_F(AccessTokenTest, UnclaimedComesFirst) {
  link_.reset();
  http::Headers none;
  EXPECT_EQ(outcome(verify_token_with(link_, none, 0)),
            "Unclaimed: this server hasn't been set up yet; claim it from the web app");
}

}  // namespace
}  // namespace quillmar::auth
