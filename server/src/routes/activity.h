// GET /activity: the server's recent activity for the owner and managers.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with a JSON array of the newest entries, newest first: `limit` of the
// query string (100 when absent) held within 1 to 500. 403 "not_allowed"
// for a viewer; 500 when the table can't be read.
Task<http::Response> list_activity(api::ApiContext& ctx);

}  // namespace quillmar::routes
