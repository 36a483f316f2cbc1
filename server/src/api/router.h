// The HTTP front door: the JSON API under /api/v1 with its layers, and the
// local listener's router that serves the web app beside it.
//
// A request under the prefix ("/api/v1" and everything below it) runs
// through the trace layer (outermost), then CORS, then the route: its
// handler, a 405 with `allow` for a method the path does not serve, or the
// API fallback's 404 for a path that matches no route. OPTIONS is answered
// by CORS on every path. Outside the prefix the API router answers 404 with
// an empty body (the relay tunnel's view); the local router hands GET and
// HEAD there to the web app instead.
//
// The routers are built once at start-up and shared by every connection
// task; they hold no mutable state.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"
#include "core/error.h"
#include "http/message.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::api {

inline constexpr std::string_view API_PREFIX = "/api/v1";

// Whether `path` is "/api/v1" or below it.
bool under_api_prefix(std::string_view path);

// The API router over `routes` (the server's table is routes/routes.h).
// `origins` are the configured browser origins (QUILLMAR_WEB_ORIGINS, in
// order); a "*" among them is refused with the error of check_web_origins
// (cors.h).
Result<http::Handler> api_router_with(std::span<const Route> routes, std::shared_ptr<shared::AppState> state,
                                      const std::vector<std::string>& origins);

// The local listener's router: `api` (an api_router) for paths under the
// prefix; GET and HEAD on every other path to `web`; any other method there
// gets 405 with `allow: GET,HEAD`, without CORS headers or trace events.
http::Handler local_router(http::Handler api, http::Handler web);

}  // namespace quillmar::api
