// Role checks of the handlers: which routes are for the owner and the
// managers, and which for the owner alone, with the answers that refuse
// everybody else. The roles themselves are auth's (auth::is_owner,
// auth::is_owner_or_manager). Test the role after every input of the route
// has been read and before any database work. Pure; any thread.
#pragma once

#include <optional>

#include "api/error.h"
#include "auth/user.h"

namespace quillmar::routes {

using auth::is_owner;
using auth::is_owner_or_manager;

// 403 "not_allowed" "only the owner or a manager can do that".
api::ApiError owner_or_manager_only();
// 403 "not_allowed" "only the server's owner can do that".
api::ApiError owner_only();

// `owner_or_manager_only()` unless the caller is the owner or a manager.
std::optional<api::ApiError> refuse_unless_owner_or_manager(const db::User& caller);

}  // namespace quillmar::routes
