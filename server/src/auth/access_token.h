// Access tokens: the check every signed-in request passes.
//
// A token is three base64url segments (header, claims, Ed25519 signature)
// sent as "Bearer {token}". It is checked locally against the account
// service's keys in the stored link, with no call to the service, in a fixed
// order whose first failure decides the answer. Nothing is logged or cached.
// Any thread; the only lock is the short read lock of `link`. The signature
// check costs tens of microseconds of arithmetic, so the API runs that part
// on the blocking pool (routes/extract.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "core/refusal.h"
#include "http/message.h"
#include "shared/app_state.h"

namespace quillmar::auth {

inline constexpr std::string_view BEARER_PREFIX = "Bearer ";
inline constexpr std::string_view TOKEN_ALGORITHM = "EdDSA";
inline constexpr std::string_view TOKEN_ISSUER = "quillmar-tessary";

// The header segment.
struct Header {
  std::string alg;
  std::string kid;
};
inline auto json_record(json::Tag<Header>) {
  return json::record<Header>("Header", json::field("alg", &Header::alg), json::field("kid", &Header::kid));
}

// The claims segment.
struct AccessClaims {
  std::string iss;
  std::string sub;  // the account id
  std::string name;
  std::string email;
  bool email_verified = false;
  std::string aud;  // the server id
  int64_t iat = 0;
  int64_t exp = 0;
};
inline auto json_record(json::Tag<AccessClaims>) {
  return json::record<AccessClaims>(
      "AccessClaims", json::field("iss", &AccessClaims::iss), json::field("sub", &AccessClaims::sub),
      json::field("name", &AccessClaims::name), json::field("email", &AccessClaims::email),
      json::defaulted("email_verified", &AccessClaims::email_verified), json::field("aud", &AccessClaims::aud),
      json::field("iat", &AccessClaims::iat), json::field("exp", &AccessClaims::exp));
}

// The decoded claims segment read as AccessClaims, or the reader's error.
Result<AccessClaims> read_access_claims(std::string_view bytes);

// The claims of the request's token, or the refusal: Unclaimed before the
// server has an owner, SignedOut for every fault of the token.
using TokenCheck = Result<AccessClaims, Refusal>;

// A token that passed the rules up to finding its key, with what the rest
// of the check needs: views into the request's headers (which must outlive
// it) and copies of the key and the server id.
struct LocatedToken {
  std::string_view token;
  size_t dot2 = 0;  // where the signature segment's dot stands
  std::string_view claims_segment;
  std::string_view signature_segment;
  std::array<unsigned char, 32> key{};
  std::string server_id;
};

// The first part of the check, cheap enough for any thread: the link, the
// header, the segments, the header segment and the key, in their order.
Result<LocatedToken, Refusal> locate_token(const shared::AppState& state, const http::Headers& headers);

// The rest, from the signature on, at `now`. The signature check is
// big-number arithmetic: run it on the blocking pool, not an I/O thread.
TokenCheck finish_token_check(const LocatedToken& located, int64_t now);

// Both parts at the current time, on the calling thread.
TokenCheck verify_access_token(const shared::AppState& state, const http::Headers& headers);

// The same check against a copy of the link (absent: not claimed) at `now`.
TokenCheck verify_token_with(const std::optional<shared::Link>& link, const http::Headers& headers, int64_t now);

}  // namespace quillmar::auth
