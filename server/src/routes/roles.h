// Role checks of the handlers: which routes are for the owner and the
// managers, and which for the owner alone, with the answers that refuse
// everybody else. Roles are compared as exact text. Pure; any thread.
#pragma once

#include "api/error.h"
#include "auth/user.h"

namespace quillmar::routes {

// "owner" or "manager".
bool is_owner_or_manager(const auth::User& user);
// "owner".
bool is_owner(const auth::User& user);

// 403 "not_allowed" "only the owner or a manager can do that".
api::ApiError owner_or_manager_only();
// 403 "not_allowed" "only the server's owner can do that".
api::ApiError owner_only();

}  // namespace quillmar::routes
