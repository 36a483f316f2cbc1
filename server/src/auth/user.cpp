#include "auth/user.h"

#include "auth/access_token.h"
#include "core/json_write.h"
#include "lib/state.h"

namespace quillmar::auth {

json::Value write_user_json(const db::User& user) { return json::to_value(user); }

std::optional<api::ApiError> refuse_person(const std::optional<db::User>& user) {
  if (!user) return api::ApiError::forbidden("no_access", "you don't have access to this server");
  if (user->status == "pending") return api::ApiError::forbidden("pending", "the owner hasn't approved you yet");
  return std::nullopt;
}

}  // namespace quillmar::auth
