// GET /sessions and DELETE /sessions/{id}: who is watching, and the owner's
// or a manager's stop of one stream.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with the live sessions (idle ones purged first), by start then key;
// 403 "not_allowed" for a viewer.
Task<http::Response> list_sessions(api::ApiContext& ctx);

// 204 once the session under the path's key is stopped: its answers end at
// their next frame, it leaves the list and its key is refused for a day;
// the stop goes into the activity log. 404 "stream not found" for a key
// not in the registry; 403 "not_allowed" for a viewer.
Task<http::Response> stop_session(api::ApiContext& ctx);

}  // namespace quillmar::routes
