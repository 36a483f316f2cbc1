// libFuzzer target for base64url and the access-token check.
//
// The first byte picks how the rest becomes a request's authorization:
//   0  the rest is the header value as it is;
//   1  the rest is "<header JSON>\n<claims JSON>", encoded and signed with
//      the fixed key below, so that the checks after the signature are
//      reached;
//   2  the rest is "<header segment>.<claims segment>" as written, signed
//      with the fixed key (segments that aren't canonical base64url).
// Whatever the input, decoding is strict (a decoded text encodes back to the
// same text) and a token passes only when every check holds.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/access_token.h"
#include "core/base64url.h"
#include "fuzz_check.h"

using namespace quillmar;
using fuzz::check;

namespace {

constexpr int64_t NOW = 1800000000;
constexpr std::string_view SERVER_ID = "srv_fuzz";

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  shared::Link link;

  Keys() : link(make_link()) {}

  // The seeded key pair first: the link checks its keys when it is built.
  shared::Link make_link() {
    check(sodium_init() >= 0, "libsodium starts");
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    crypto_sign_seed_keypair(pk, sk, seed);
    std::vector<shared::PublicKey> keys;
    keys.push_back({"k1", base64url::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk))});
    // A key whose bytes are not a point, one of the wrong length, one that
    // is not base64url.
    keys.push_back({"bad-point", base64url::encode(std::string(31, '\xff') + '\x7f')});
    keys.push_back({"short", base64url::encode("0123456789")});
    keys.push_back({"garbled", "***"});
    return shared::Link(std::string(SERVER_ID), std::move(keys));
  }

  std::string sign(std::string_view signing_input) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signing_input.data()),
                         signing_input.size(), sk);
    return base64url::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void check_base64url(std::string_view text) {
  if (auto bytes = base64url::decode(text)) {
    check(base64url::encode(*bytes) == text, "a decoded text encodes back to itself");
  }
  auto round = base64url::decode(base64url::encode(text));
  check(round && *round == text, "encoded bytes decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_base64url(input);
  if (input.empty()) return 0;

  const Keys& k = keys();
  const std::string_view rest = input.substr(1);
  std::string value;
  std::string_view expected_claims_json;
  bool signed_here = false;
  switch (static_cast<uint8_t>(input[0]) % 3) {
    case 0: value = std::string(rest); break;
    case 1: {
      const size_t nl = rest.find('\n');
      const std::string_view header = rest.substr(0, nl);
      expected_claims_json = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::string signing_input = base64url::encode(header) + "." + base64url::encode(expected_claims_json);
      value = "Bearer " + signing_input + "." + k.sign(signing_input);
      signed_here = true;
      break;
    }
    default: value = "Bearer " + std::string(rest) + "." + k.sign(rest); break;
  }

  http::Headers headers;
  headers.add("authorization", value);
  auto result = auth::verify_token_with(k.link, headers, NOW);
  if (result) {
    const auth::AccessClaims* claims = &result.value();
    check(claims->iss == auth::TOKEN_ISSUER, "an accepted token names the issuer");
    check(claims->aud == SERVER_ID, "an accepted token is for this server");
    check(NOW < claims->exp, "an accepted token has not expired");
    if (signed_here) {
      auto direct = auth::read_access_claims(expected_claims_json);
      check(direct.ok() && direct->sub == claims->sub && direct->exp == claims->exp,
            "the claims are those that were signed");
    }
  }

  // Without a link nothing passes.
  auto unclaimed = auth::verify_token_with(std::nullopt, headers, NOW);
  check(!unclaimed.ok(), "an unclaimed server accepts no token");
  return 0;
}
