/*
 * Answers role and status questions about a person from the loaded row alone, comparing the stored
 * text exactly.
 */
#include "auth/user.h"

#include "auth/access_token.h"
#include "core/json_write.h"
#include "shared/app_state.h"

namespace quillmar::auth {

json::Value write_user_json(const db::User& user) { return json::to_value(user); }

bool is_owner(const db::User& user) { return user.role == ROLE_OWNER; }

bool is_owner_or_manager(const db::User& user) { return user.role == ROLE_OWNER || user.role == ROLE_MANAGER; }

std::optional<Refusal> refuse_person(const std::optional<db::User>& user) {
  // The missing row must be handled first, since the next line reads through the optional. Any
  // status other than "pending" passes.
  if (!user) return Refusal(Refusal::Kind::NoAccess, "you don't have access to this server");
  if (user->status == "pending") return Refusal(Refusal::Kind::Pending, "the owner hasn't approved you yet");
  return std::nullopt;
}

}  // namespace quillmar::auth
