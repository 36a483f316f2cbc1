// People of this server as handlers answer them: the user JSON and the
// refusals every check of a person shares. The rows themselves (`db::User`,
// read by `db::load_user` in a database section) are in db/users.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "db/users.h"

namespace quillmar::auth {

// The user JSON: id, account_id, username, email, role, status, library_ids, created_at.
json::Value write_user_json(const db::User& user);

// The refusals shared by every check of a person: no row gives 403
// "no_access", a pending person 403 "pending".
std::optional<api::ApiError> refuse_person(const std::optional<db::User>& user);

}  // namespace quillmar::auth
