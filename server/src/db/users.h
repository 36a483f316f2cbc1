// The users and grants tables: the people of this server and the libraries
// each may see.
//
// Every function runs inside a database section (db/section.h), on the
// connection its caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "db/database.h"

namespace quillmar::db {

struct User {
  int64_t id = 0;
  std::string account_id;
  std::string username;
  std::string email;
  std::string role;                  // "owner", "manager" or "viewer"
  std::string status;                // "active" or "pending"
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
Result<std::optional<User>> load_user(Database& db, const ByAccountId& who);
Result<std::optional<User>> load_user(Database& db, const ById& who);

// The ids of every person in the order of the people list: the owner first,
// then everybody pending, then everybody else, by username in byte order.
Result<std::vector<int64_t>> list_user_ids(Database& db);

// Lets the pending person `id` in; false when no row changed (no such
// person, or one already active).
Result<bool> approve_pending_user(Database& db, int64_t id);

// Removes the person `id` with their grants; the owner's row is never
// removed.
Status delete_user(Database& db, int64_t id);

// The id and role of the person of `account_id`, if there is one.
struct PersonRole {
  int64_t id = 0;
  std::string role;
};
Result<std::optional<PersonRole>> find_person_role(Database& db, std::string_view account_id);

// Gives the person `id` the role, username and e-mail address given; the
// status stays as it is.
Status update_person(Database& db, int64_t id, std::string_view role, std::string_view username,
                     std::string_view email);

// Adds a person and gives the new id.
Result<int64_t> insert_person(Database& db, std::string_view account_id, std::string_view username,
                              std::string_view email, std::string_view role, std::string_view status);

// Grants the person `user_id` every library of the invite `invite_id`;
// grants already held stay, none is taken away.
Status grant_invite_libraries(Database& db, int64_t user_id, int64_t invite_id);

// Adds the account as the owner (role owner, status active), or makes its
// existing row the owner's with the username and e-mail given; an existing
// row keeps its id, created_at and grants.
Status upsert_owner(Database& db, std::string_view account_id, std::string_view username, std::string_view email);

}  // namespace quillmar::db
