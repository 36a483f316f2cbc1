// People of this server as handlers answer them: the roles, the user JSON
// and the refusals every check of a person shares. The rows themselves
// (`db::User`, read by `db::load_user` in a database section) are in
// db/users.h. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_value.h"
#include "core/refusal.h"
#include "db/users.h"

namespace quillmar::auth {

// The roles a person may hold, compared as exact text ("Owner" is none).
inline constexpr std::string_view ROLE_OWNER = "owner";
inline constexpr std::string_view ROLE_MANAGER = "manager";
inline constexpr std::string_view ROLE_VIEWER = "viewer";

bool is_owner(const db::User& user);
bool is_owner_or_manager(const db::User& user);

// The user JSON: id, account_id, username, email, role, status, library_ids, created_at.
json::Value write_user_json(const db::User& user);

// The refusals shared by every check of a person: NoAccess without a row,
// Pending for a person waiting for approval.
std::optional<Refusal> refuse_person(const std::optional<db::User>& user);

}  // namespace quillmar::auth
