#include "auth/access_token.h"
#include "core/text.h"

#include "auth/ed25519.h"
#include "core/base64url.h"
#include "core/json_read.h"
#include "lib/link.h"

namespace quillmar::auth {

namespace {

constexpr std::string_view SIGN_IN = "sign in to continue";
constexpr std::string_view MALFORMED = "the access token is malformed";
constexpr std::string_view UNKNOWN_KEY = "the access token was signed by a key this server doesn't know";
constexpr std::string_view BAD_SIGNATURE = "the access token's signature is invalid";
constexpr std::string_view OTHER_SERVER = "the access token is for a different server";
constexpr std::string_view EXPIRED = "the access token has expired";

Refusal signed_out(std::string_view message) { return Refusal(Refusal::Kind::SignedOut, std::string(message)); }

bool usable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

Result<AccessClaims> read_access_claims(std::string_view bytes) { return json::read<AccessClaims>(bytes); }

TokenCheck verify_token_with(const std::optional<lib::Link>& link, const http::Headers& headers, int64_t now) {
  if (!link) {
    return Refusal(Refusal::Kind::Unclaimed, "this server hasn't been set up yet; claim it from the web app");
  }
  const std::string* value = headers.get("authorization");
  if (value == nullptr || value->empty() || !usable_header_value(*value) || value->size() < BEARER_PREFIX.size() ||
      std::string_view(*value).substr(0, BEARER_PREFIX.size()) != BEARER_PREFIX) {
    return signed_out(SIGN_IN);
  }
  std::string_view token = text::trim_blanks(std::string_view(*value).substr(BEARER_PREFIX.size()));

  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return signed_out(MALFORMED);
  }
  std::string_view header_segment = token.substr(0, dot1);
  std::string_view claims_segment = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_segment = token.substr(dot2 + 1);

  auto header_bytes = base64url::decode(header_segment);
  if (!header_bytes) return signed_out(MALFORMED);
  auto header = json::read<Header>(*header_bytes);
  if (!header) return signed_out(MALFORMED);
  if (header->alg != TOKEN_ALGORITHM) return signed_out(MALFORMED);

  const lib::PublicKey* key = nullptr;
  for (const auto& k : link->keys) {
    if (k.kid == header->kid) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return signed_out(UNKNOWN_KEY);
  auto key_bytes = base64url::decode(key->key);
  if (!key_bytes) return signed_out(MALFORMED);
  if (key_bytes->size() != 32 || !is_curve_point(*key_bytes)) return signed_out(UNKNOWN_KEY);

  auto signature = base64url::decode(signature_segment);
  if (!signature || signature->size() != 64) return signed_out(MALFORMED);
  std::string_view signing_input = token.substr(0, dot2);
  if (!verify_strict(*key_bytes, *signature, signing_input)) return signed_out(BAD_SIGNATURE);

  auto claims_bytes = base64url::decode(claims_segment);
  if (!claims_bytes) return signed_out(MALFORMED);
  auto claims = read_access_claims(*claims_bytes);
  if (!claims) return signed_out(MALFORMED);
  if (claims->iss != TOKEN_ISSUER) return signed_out(MALFORMED);
  if (claims->aud != link->server_id) return signed_out(OTHER_SERVER);
  if (!(now < claims->exp)) return signed_out(EXPIRED);
  return std::move(claims).value();
}

TokenCheck verify_access_token(const lib::AppState& state, const http::Headers& headers) {
  std::optional<lib::Link> copy;
  {
    auto link = state.link.read();
    if (*link) copy = lib::Link{(*link)->server_id, lib::clone_public_keys((*link)->keys)};
  }
  return verify_token_with(copy, headers, lib::unix_now());
}

}  // namespace quillmar::auth
