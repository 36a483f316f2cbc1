// The API's route table: every endpoint under /api/v1 with the handler that
// answers it, and the API router built from it.
//
// Handlers live one file per API area in this folder (identity.cpp, ...).
// Read-only data; any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/route.h"
#include "core/error.h"
#include "http/message.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::routes {

// The 28 endpoints in registration order; where a path has two methods the
// first listed is registered first, which fixes the order of `allow`.
std::span<const api::Route> api_routes();

// The API router with every route of api_routes(); the relay serves it
// alone, the local listener merges the web app beside it (api::local_router).
Result<http::Handler> api_router(std::shared_ptr<shared::AppState> state, std::vector<std::string> origins);

}  // namespace quillmar::routes
