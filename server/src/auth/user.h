// People of this server as handlers see them, and the extractor of every
// route for approved people.
//
// A `User` is a copy of one `users` row with its grants, read under the
// database mutex by `load_user`. `require_user` verifies the caller's access
// token, finds the person by the token's account id and refuses strangers
// and people still waiting for approval. Any thread; the database mutex is
// held only around `load_user`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "lib/database.h"

namespace quillmar::auth {

struct User {
  int64_t id = 0;
  std::string account_id;
  std::string username;
  std::string email;
  std::string role;    // "owner", "manager" or "viewer"
  std::string status;  // "active" or "pending"
  std::vector<int64_t> library_ids;  // ascending
  int64_t created_at = 0;
};
inline auto json_record(json::Tag<User>) {
  return json::record<User>("User", json::field("id", &User::id), json::field("account_id", &User::account_id),
                            json::field("username", &User::username), json::field("email", &User::email),
                            json::field("role", &User::role), json::field("status", &User::status),
                            json::field("library_ids", &User::library_ids),
                            json::field("created_at", &User::created_at));
}

// The person whose `account_id` is the text given, or whose `id` is the number given.
struct ByAccountId {
  std::string account_id;
};
struct ById {
  int64_t id;
};

// The person with their grants, nothing without a row, or the database error.
// The caller holds the database mutex.
Result<std::optional<User>> load_user(db::Database& db, const ByAccountId& who);
Result<std::optional<User>> load_user(db::Database& db, const ById& who);

// The ids of every person in the order of the people list: the owner first,
// then everybody pending, then everybody else, by username in byte order.
Result<std::vector<int64_t>> list_user_ids(db::Database& db);

// Lets the pending person `id` in; false when no row changed (no such
// person, or one already active).
Result<bool> approve_pending_user(db::Database& db, int64_t id);

// Removes the person `id` with their grants; the owner's row is never
// removed.
Status delete_user(db::Database& db, int64_t id);

// The id and role of the person of `account_id`, if there is one.
struct PersonRole {
  int64_t id = 0;
  std::string role;
};
Result<std::optional<PersonRole>> find_person_role(db::Database& db, std::string_view account_id);

// Gives the person `id` the role, username and e-mail address given; the
// status stays as it is.
Status update_person(db::Database& db, int64_t id, std::string_view role, std::string_view username,
                     std::string_view email);

// Adds a person and gives the new id.
Result<int64_t> insert_person(db::Database& db, std::string_view account_id, std::string_view username,
                              std::string_view email, std::string_view role, std::string_view status);

// Grants the person `user_id` every library of the invite `invite_id`;
// grants already held stay, none is taken away.
Status grant_invite_libraries(db::Database& db, int64_t user_id, int64_t invite_id);

// The user JSON: id, account_id, username, email, role, status, library_ids, created_at.
json::Value write_user_json(const User& user);

// The refusals shared by every check of a person: no row gives 403
// "no_access", a pending person 403 "pending".
std::optional<api::ApiError> refuse_person(const std::optional<User>& user);

}  // namespace quillmar::auth
