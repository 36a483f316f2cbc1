// The libraries themselves: GET /libraries (everyone, by grant; the owner
// and managers see each folder's state too), and for the owner alone
// POST /libraries, PATCH and DELETE /libraries/{id}.
//
// Folder checks run on the blocking pool, never while the database is held.
#pragma once

#include <memory>

#include "api/context.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::routes {

Task<http::Response> create_library(api::ApiContext& ctx);
Task<http::Response> list_libraries(api::ApiContext& ctx);
Task<http::Response> rename_library(api::ApiContext& ctx);
Task<http::Response> delete_library(api::ApiContext& ctx);

// Starts `run_library_scan` of library `id` on the blocking pool with its own
// reference to the state and returns at once; nobody waits for the result.
void spawn_first_scan(std::shared_ptr<shared::AppState> state, int64_t id);

}  // namespace quillmar::routes
