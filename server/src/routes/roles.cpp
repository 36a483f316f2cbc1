/*
 * Turns a role test into an optional refusal: an empty result lets the handler go on, a value is
 * the 403 answer it must return.
 */
#include "routes/roles.h"

namespace quillmar::routes {

api::ApiError owner_or_manager_only() {
  return api::ApiError::forbidden("not_allowed", "only the owner or a manager can do that");
}

api::ApiError owner_only() { return api::ApiError::forbidden("not_allowed", "only the server's owner can do that"); }

std::optional<api::ApiError> refuse_unless_owner_or_manager(const db::User& caller) {
  if (is_owner_or_manager(caller)) return std::nullopt;
  return owner_or_manager_only();
}

}  // namespace quillmar::routes
