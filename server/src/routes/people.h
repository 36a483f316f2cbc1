// The people routes: GET /users, POST /users/{id}/approve, DELETE /users/{id},
// for the owner and the managers.
//
// Approval and removal are recorded in the activity log and reported to the
// account service in the background ("add a member", "remove a member").
// Handlers run as tasks; their database work runs in one section each.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

Task<http::Response> list_users(api::ApiContext& ctx);
Task<http::Response> approve_user(api::ApiContext& ctx);
Task<http::Response> remove_user(api::ApiContext& ctx);

}  // namespace quillmar::routes
