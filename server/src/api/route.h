// One row of the API's route table, and the answers of paths without a handler.
//
// The table itself lives with the handlers (routes/routes.h). Read-only data;
// any thread.
#pragma once

#include <string_view>

#include "api/route_tree.h"

namespace quillmar::api {

struct Route {
  std::string_view path;    // relative to /api/v1; "{id}" is one segment
  std::string_view method;  // "GET", "POST", ...
  RouteHandler handler;
};

// The answer of every request under /api/v1 that matches no route:
// 404 {"code":"not_found","error":"route not found"}.
Task<http::Response> api_fallback(ApiContext& ctx);

}  // namespace quillmar::api
