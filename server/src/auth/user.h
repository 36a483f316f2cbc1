// People of this server: the `users` rows with their grants, and the
// refusal of strangers and people still waiting for approval.
//
// A `User` is a copy of one `users` row with its grants, read by
// `load_user`. Every function over the database runs with the connection
// held (inside a database section); `refuse_person` is a pure function. Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"
#include "core/refusal.h"
#include "lib/database.h"

namespace quillmar::auth {

// The roles a person may hold, compared as exact text ("Owner" is none).
inline constexpr std::string_view ROLE_OWNER = "owner";
inline constexpr std::string_view ROLE_MANAGER = "manager";
inline constexpr std::string_view ROLE_VIEWER = "viewer";

struct User {
  int64_t id = 0;
  std::string account_id;
  std::string username;
  std::string email;
  std::string role;    // ROLE_OWNER, ROLE_MANAGER or ROLE_VIEWER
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

bool is_owner(const User& user);
bool is_owner_or_manager(const User& user);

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

// The refusals shared by every check of a person: NoAccess without a row,
// Pending for a person waiting for approval.
std::optional<Refusal> refuse_person(const std::optional<User>& user);

}  // namespace quillmar::auth
