// The role refusals shared by the routes for the owner and the managers.
//
// Roles are exact texts: "Owner" or "MANAGER" is neither. Test the role after
// every input of the route has been read and before any database work.
#pragma once

#include <optional>

#include "api/error.h"
#include "auth/user.h"

namespace quillmar::routes {

// 403 "not_allowed" "only the owner or a manager can do that" unless the
// caller is the owner or a manager.
inline std::optional<api::ApiError> refuse_unless_owner_or_manager(const auth::User& caller) {
  if (caller.role == "owner" || caller.role == "manager") return std::nullopt;
  return api::ApiError::forbidden("not_allowed", "only the owner or a manager can do that");
}

}  // namespace quillmar::routes
