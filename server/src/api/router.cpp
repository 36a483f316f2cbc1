#include "api/router.h"

#include "api/context.h"
#include "api/cors.h"
#include "api/trace.h"

namespace quillmar::api {

namespace {

struct ApiRouter {
  std::shared_ptr<shared::AppState> state;
  Cors cors;
  RouteTree tree;
};

struct LocalRouter {
  http::Handler api;
  http::Handler web;
};

// The trace layer (outermost), then CORS around the route, in one coroutine:
// each layer as a coroutine of its own cost a frame and a hand-over of the
// answer on every request.
//
// The one place a handler's exception is caught: the request answers like
// any other failure of the server (500 "internal", the cause logged inside
// the request's spans), with CORS and the trace finished as usual.
Task<http::Response> serve_api(std::shared_ptr<const ApiRouter> shared, http::Request& request) {
  const ApiRouter& router = *shared;
  RequestTrace trace(request);
  const std::span<const log::Span> spans = trace.spans();
  const bool under = under_api_prefix(request.path);
  std::optional<RouteTree::Match> match;
  if (under) match = router.tree.match(std::string_view(request.path).substr(API_PREFIX.size()));
  const RouteTree::Path* path = match ? match->path : nullptr;
  RouteHandler handler = path != nullptr ? handler_for(*path, request.method) : nullptr;

  http::Response response;
  if (request.method == "OPTIONS") {
    response = router.cors.preflight(request);
  } else {
    if (!under) {
      response = http::Response(404);
    } else if (path == nullptr) {
      ApiContext ctx(router.state, request, {}, spans);
      response = co_await api_fallback(ctx);
    } else if (handler == nullptr) {
      response = http::Response(405);
    } else {
      ApiContext ctx(router.state, request, std::move(match->params), spans);
      std::optional<Error> failure;
      try {
        response = co_await handler(ctx);
      } catch (...) {
        failure = Error(exception_text(std::current_exception())).context("answering the request");
      }
      if (failure) response = ctx.error(ApiError::internal(std::move(*failure)));
    }
    router.cors.finish(request, response);
  }
  if (path != nullptr && handler == nullptr && !response.headers.contains("allow")) {
    response.headers.set("allow", allow_value(*path));
  }
  trace.finish(response);
  co_return response;
}

Task<http::Response> method_not_allowed_here() {
  http::Response response(405);
  response.headers.set("allow", "GET,HEAD");
  co_return response;
}

// Not a coroutine: the chosen handler's task is the request's own, without a
// frame of this layer around it.
Task<http::Response> serve_local(const LocalRouter& router, http::Request& request) {
  if (under_api_prefix(request.path)) return router.api(request);
  if (request.method == "GET" || request.method == "HEAD") return router.web(request);
  return method_not_allowed_here();
}

}  // namespace

bool under_api_prefix(std::string_view path) {
  if (!path.starts_with(API_PREFIX)) return false;
  return path.size() == API_PREFIX.size() || path[API_PREFIX.size()] == '/';
}

Result<http::Handler> api_router_with(std::span<const Route> routes, std::shared_ptr<shared::AppState> state,
                                      const std::vector<std::string>& origins) {
  QM_ASSIGN_OR_RETURN(Cors cors, Cors::from_origins(origins));
  auto router = std::make_shared<ApiRouter>(ApiRouter{std::move(state), std::move(cors), RouteTree{}});
  for (const Route& r : routes) router->tree.add(r.path, r.method, r.handler);
  std::shared_ptr<const ApiRouter> shared = std::move(router);
  return http::Handler([shared](http::Request& request) { return serve_api(shared, request); });
}

http::Handler local_router(http::Handler api, http::Handler web) {
  auto shared = std::make_shared<const LocalRouter>(LocalRouter{std::move(api), std::move(web)});
  return [shared](http::Request& request) { return serve_local(*shared, request); };
}

}  // namespace quillmar::api
