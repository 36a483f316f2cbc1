/*
 * Checks the bearer token of a request in two stages and returns its claims or the first refusal
 * met. The first stage reads the link and the headers, splits the token and picks the key; the
 * second verifies the signature and then judges the claims. A LocatedToken carries the result of
 * the first into the second, so the link's lock is not held during the signature arithmetic. The
 * entry points differ in where the link and the time come from, and share both stages.
 */
#include "auth/access_token.h"

#include <algorithm>
#include <array>

#include "core/base64url.h"
#include "core/ed25519.h"
#include "core/json_read.h"
#include "core/text.h"
#include "shared/link.h"

namespace quillmar::auth {

namespace {

constexpr std::string_view SIGN_IN = "sign in to continue";
constexpr std::string_view MALFORMED = "the access token is malformed";
constexpr std::string_view UNKNOWN_KEY = "the access token was signed by a key this server doesn't know";
constexpr std::string_view BAD_SIGNATURE = "the access token's signature is invalid";
constexpr std::string_view OTHER_SERVER = "the access token is for a different server";
constexpr std::string_view EXPIRED = "the access token has expired";

// Faults of the token differ only in their message; the kind stays the same.
Refusal signed_out(std::string_view message) { return Refusal(Refusal::Kind::SignedOut, std::string(message)); }

bool usable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

Result<AccessClaims> read_access_claims(std::string_view bytes) { return json::read<AccessClaims>(bytes); }

namespace {

// The rules up to finding the key, in their order.
Result<LocatedToken, Refusal> locate(const std::optional<shared::Link>& link, const http::Headers& headers) {
  // Comes before the headers are looked at, so an unclaimed server says so even to a request
  // without a token.
  if (!link) {
    return Refusal(Refusal::Kind::Unclaimed, "this server hasn't been set up yet; claim it from the web app");
  }
  const std::string* value = headers.get("authorization");
  // The prefix is compared exactly, so "bearer x" is answered like a missing header.
  if (value == nullptr || value->empty() || !usable_header_value(*value) || value->size() < BEARER_PREFIX.size() ||
      std::string_view(*value).substr(0, BEARER_PREFIX.size()) != BEARER_PREFIX) {
    return signed_out(SIGN_IN);
  }
  std::string_view token = text::trim_blanks(std::string_view(*value).substr(BEARER_PREFIX.size()));

  const size_t dot1 = token.find('.');
  // A missing first dot carries over as npos, so one test below covers both. Exactly two dots
  // pass: "a.b.c" gives 1 and 3, while "a.b" and "a.b.c.d" are malformed.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return signed_out(MALFORMED);
  }
  std::string_view header_segment = token.substr(0, dot1);

  auto header_bytes = base64url::decode(header_segment);
  if (!header_bytes) return signed_out(MALFORMED);
  auto header = json::read<Header>(*header_bytes);
  if (!header) return signed_out(MALFORMED);
  // The algorithm is fixed by the server; the token's header can only agree with it, not choose
  // another.
  if (header->alg != TOKEN_ALGORITHM) return signed_out(MALFORMED);

  // The first key of that kid decides; its checks were done when the link was built.
  const auto& keys = link->token_keys();
  auto key = std::find_if(keys.begin(), keys.end(), [&](const shared::TokenKey& k) { return k.kid == header->kid; });
  if (key == keys.end()) return signed_out(UNKNOWN_KEY);
  // An undecodable key is answered as a malformed token, and any other unusable form as if the kid
  // were unknown.
  if (key->form == shared::TokenKey::Form::Undecodable) return signed_out(MALFORMED);
  if (key->form != shared::TokenKey::Form::Usable) return signed_out(UNKNOWN_KEY);

  // The segments stay views into the header value, but the key and server id are copied, since the
  // link may change once its lock is released.
  return LocatedToken{token,      dot2,           token.substr(dot1 + 1, dot2 - dot1 - 1), token.substr(dot2 + 1),
                      key->bytes, link->server_id};
}

TokenCheck checked(Result<LocatedToken, Refusal> located, int64_t now) {
  if (!located) return std::move(located).error();
  return finish_token_check(*located, now);
}

}  // namespace

// The signature is verified before the claims are decoded, so a forged token is refused without
// its claims being read.
TokenCheck finish_token_check(const LocatedToken& at, int64_t now) {
  auto signature = base64url::decode(at.signature_segment);
  // An Ed25519 signature is exactly 64 bytes.
  if (!signature || signature->size() != 64) return signed_out(MALFORMED);
  // What was signed is the encoded text of the first two segments with the dot between them: for
  // "aa.bb.cc", dot2 is 5 and this is "aa.bb".
  std::string_view signing_input = at.token.substr(0, at.dot2);
  std::string_view key(reinterpret_cast<const char*>(at.key.data()), at.key.size());
  if (!ed25519::verify_strict(key, *signature, signing_input)) return signed_out(BAD_SIGNATURE);

  auto claims_bytes = base64url::decode(at.claims_segment);
  if (!claims_bytes) return signed_out(MALFORMED);
  auto claims = read_access_claims(*claims_bytes);
  if (!claims) return signed_out(MALFORMED);
  if (claims->iss != TOKEN_ISSUER) return signed_out(MALFORMED);
  if (claims->aud != at.server_id) return signed_out(OTHER_SERVER);
  // The expiry second itself is already too late: with exp 100, a token passes at 99 and is
  // refused at 100.
  if (!(now < claims->exp)) return signed_out(EXPIRED);
  return std::move(claims).value();
}

Result<LocatedToken, Refusal> locate_token(const shared::AppState& state, const http::Headers& headers) {
  // What the check takes from the link is copied out under its lock.
  auto link = state.link.read();
  return locate(*link, headers);
}

TokenCheck verify_token_with(const std::optional<shared::Link>& link, const http::Headers& headers, int64_t now) {
  return checked(locate(link, headers), now);
}

TokenCheck verify_access_token(const shared::AppState& state, const http::Headers& headers) {
  return checked(locate_token(state, headers), shared::unix_now());
}

}  // namespace quillmar::auth
