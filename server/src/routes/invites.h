// The invite routes: GET and POST /invites and DELETE /invites/{id} for the
// owner and the managers, and POST /invites/accept for any signed-in account.
//
// Creating and withdrawing an invite, and taking its last use, are reported
// to the account service in the background. Handlers run as tasks; their
// database work runs in one section each.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

Task<http::Response> list_invites(api::ApiContext& ctx);
Task<http::Response> create_invite(api::ApiContext& ctx);
Task<http::Response> withdraw_invite(api::ApiContext& ctx);
Task<http::Response> accept_invite(api::ApiContext& ctx);

}  // namespace quillmar::routes
