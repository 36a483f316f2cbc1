// The request to create an invite, its checks and the invite it makes.
//
// Pure functions over plain values; any thread. The checks that need the
// database (the libraries exist) and the caller's right to manage invites at
// all are the route's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "core/json_record.h"
#include "core/refusal.h"
#include "db/invites.h"

namespace quillmar::people {

// The body of POST /invites.
struct CreateInvite {
  std::string kind;
  std::optional<std::string> target;
  std::vector<int64_t> library_ids;
  std::string role;
  std::optional<int64_t> max_uses;
  std::optional<int64_t> expires_in_days;
  bool require_approval = false;
};
inline auto json_record(json::Tag<CreateInvite>) {
  return json::record<CreateInvite>(
      "CreateInvite", json::field("kind", &CreateInvite::kind), json::field("target", &CreateInvite::target),
      json::field("library_ids", &CreateInvite::library_ids),
      json::defaulted("role", &CreateInvite::role, std::string(auth::ROLE_VIEWER)),
      json::field("max_uses", &CreateInvite::max_uses), json::field("expires_in_days", &CreateInvite::expires_in_days),
      json::defaulted("require_approval", &CreateInvite::require_approval));
}

// The first refusal of the request's own content, in this order: the
// target for its kind, the kind itself, no library, the role, limits below
// 1 (each Invalid), and a manager invite asked by anybody but the owner
// (`caller_role`; NotAllowed).
std::optional<Refusal> check_create_invite(const CreateInvite& request, std::string_view caller_role);

// `now` plus `days` whole days, saturating at the largest Unix time instead
// of wrapping into the past (and at the smallest for negative days).
int64_t expiry_after_days(int64_t now, int64_t days);

// The invite to store for a request that passed its checks: the target
// trimmed and lower-cased (none for a link), one use for username and
// e-mail invites, and the expiry counted from `now`.
db::NewInvite new_invite_from(const CreateInvite& request, std::string code, int64_t now);

}  // namespace quillmar::people
