// Invites: how the owner or a manager shares libraries with an account that
// is not yet a person of this server. The SQL of the `invites` and
// `invite_libraries` tables lives here and nowhere else.
//
// An invite is live at a time t while it is not withdrawn (`revoked_at` is
// NULL), has not expired (`expires_at` NULL or after t: at t equal to the
// expiry it is already dead) and is not used up (`max_uses` NULL or `uses`
// below it). Only live invites are listed and accepted. Rows are never
// deleted; withdrawal only stamps `revoked_at`.
//
// An invite code is a bearer secret: whoever holds it may join. Never put one
// in a log line, an activity entry or an error message.
//
// Every function that takes a connection runs on the thread of the caller's
// database section (`with_database`), which holds the database mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "db/database.h"

namespace quillmar::db {

// The 32 characters of invite codes: upper-case letters without I and O,
// digits without 0 and 1, so a code read aloud or typed is never ambiguous.
inline constexpr std::string_view INVITE_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

struct Invite {
  int64_t id = 0;
  std::string kind;                   // "username", "email" or "link"
  std::optional<std::string> target;  // none for link invites
  std::string code;
  std::string role;                 // "viewer" or "manager"
  std::optional<int64_t> max_uses;  // none: unlimited
  int64_t uses = 0;
  std::optional<int64_t> expires_at;  // Unix seconds; none: never expires
  bool require_approval = false;
  std::vector<int64_t> library_ids;  // ascending
  int64_t created_at = 0;
};
inline auto json_record(json::Tag<Invite>) {
  return json::record<Invite>(
      "Invite", json::field("id", &Invite::id), json::field("kind", &Invite::kind),
      json::field("target", &Invite::target), json::field("code", &Invite::code), json::field("role", &Invite::role),
      json::field("max_uses", &Invite::max_uses), json::field("uses", &Invite::uses),
      json::field("expires_at", &Invite::expires_at), json::field("require_approval", &Invite::require_approval),
      json::field("library_ids", &Invite::library_ids), json::field("created_at", &Invite::created_at));
}

// What `insert_invite` stores, already checked and normalised by its caller.
struct NewInvite {
  std::string kind;
  std::optional<std::string> target;
  std::string code;
  std::string role;
  std::optional<int64_t> max_uses;
  std::optional<int64_t> expires_at;
  bool require_approval = false;
  std::vector<int64_t> library_ids;  // in the caller's order
};

// One group of four code characters; each is the top five bits of one
// 32-bit word from `next_word`, so with 32 characters every one is equally
// likely.
std::string random_code_group(const std::function<uint32_t()>& next_word);

// A fresh code from the operating system's secure random source: three
// groups joined by "-" (14 characters). Stored codes are not consulted: the
// UNIQUE column refuses a repeat.
std::string generate_invite_code();

// Stores the invite and its libraries in one transaction and gives the new
// id. A repeated library id, a repeated code, an unknown library or a kind
// and target against the table's check fail the whole insert, and nothing
// of the invite remains.
Result<int64_t> insert_invite(db::Database& db, const NewInvite& invite);

// The invites live at `now`, newest first (of those created in the same
// second the higher id first), each with its libraries. The first failure
// fails the whole list.
Result<std::vector<Invite>> list_live_invites(db::Database& db, int64_t now);

// The invite of one row of the columns id, kind, target, code, role,
// max_uses, uses, expires_at, require_approval, created_at, with no
// libraries; a value of another type fails.
Result<Invite> read_invite_row(const db::Statement& row);

// Moves the invite with `id` out of `invites`; none when absent.
std::optional<Invite> take_invite_by_id(std::vector<Invite>& invites, int64_t id);

// The invite JSON: id, kind, target, code, role, max_uses, uses, expires_at,
// require_approval, library_ids, created_at (absent values as null).
json::Value write_invite_json(const Invite& invite);

// Withdraws the invite `id` at `now` and gives its code; none when there is
// no such invite or it was withdrawn before. Expiry and uses don't matter.
Result<std::optional<std::string>> withdraw_invite(db::Database& db, int64_t id, int64_t now);

// What acceptance needs of a live invite.
struct LiveInvite {
  int64_t id = 0;
  std::string kind;
  std::optional<std::string> target;
  std::string role;
  bool require_approval = false;
  std::optional<int64_t> max_uses;
  int64_t uses = 0;

  // Whether the use being taken now is the last one.
  bool last_use() const { return max_uses && uses + 1 >= *max_uses; }
};

// The invite live at `now` whose code is exactly `code`, or none.
Result<std::optional<LiveInvite>> find_live_invite(db::Database& db, std::string_view code, int64_t now);

// Counts one more use of the invite `id`.
Status count_invite_use(db::Database& db, int64_t id);

}  // namespace quillmar::db
