// GET /health, /identity and /me: what this server is and who the caller is.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 {"status":"ok","version":...} with the running version; takes no lock.
Task<http::Response> get_health(api::ApiContext& ctx);

// 200 with the server's name, link, version, update state and the two URLs
// a browser needs; 500 when the name can't be read.
Task<http::Response> get_identity(api::ApiContext& ctx);

// 200 with the caller's own record, for an approved person.
Task<http::Response> get_me(api::ApiContext& ctx);

}  // namespace quillmar::routes
