// Accepting an invite: an account signed in at the account service turns an
// invite code into membership of this server.
//
// The whole acceptance (finding the live invite, checking it is meant for
// the account, creating or updating the person, granting the invite's
// libraries and spending one use) is one transaction inside one database
// section, so two acceptances of an invite's last use can't both succeed:
// the second finds no live invite. Runs as a task; the database work runs on
// the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "auth/access_token.h"
#include "auth/user.h"
#include "core/json_record.h"
#include "core/refusal.h"
#include "core/task.h"
#include "shared/app_state.h"

namespace quillmar::people {

// The body of POST /invites/accept.
struct AcceptInvite {
  std::string code;
};
inline auto json_record(json::Tag<AcceptInvite>) {
  return json::record<AcceptInvite>("AcceptInvite", json::field("code", &AcceptInvite::code));
}

// The code as the newcomer typed it, trimmed and upper-cased.
std::string normalise_invite_code(std::string_view typed);

// The person after accepting, or the refusal: NotFound "invite" for no live
// invite with the code, WrongAccount for an invite meant for another
// account, VerifyEmail for the right but unverified address, NoAccess when
// the person is gone afterwards, Failed on a database failure. The owner gets their own record back and changes
// nothing. After a successful acceptance the account service hears of the person when they are active, and of the
// invite when its last use was taken; the activity log records the arrival.
Task<Result<db::User, Refusal>> accept_invite_code(shared::AppState& state, const auth::AccessClaims& claims,
                                                   std::string code);

}  // namespace quillmar::people
