// GET /system: the server's state for the owner and managers.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with the name, version and update, the configuration, the account the
// server runs as, its start time, link and relay state, the host's facts
// (gathered afresh on the blocking pool), the data directory's space and the
// number of live streams. 403 "not_allowed" for a viewer; 500 when the
// gathering fails, or in plain text when the data directory's path isn't
// valid UTF-8.
Task<http::Response> get_system(api::ApiContext& ctx);

}  // namespace quillmar::routes
