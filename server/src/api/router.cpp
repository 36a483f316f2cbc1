#include "api/router.h"

#include "api/context.h"
#include "api/cors.h"
#include "api/trace.h"

namespace quillmar::api {

namespace {

struct ApiRouter {
  std::shared_ptr<lib::AppState> state;
  Cors cors;
  RouteTree tree;
};

struct LocalRouter {
  http::Handler api;
  http::Handler web;
};

// The one place a handler's exception is caught: the request answers like
// any other failure of the server (500 "internal", the cause logged inside
// the request's spans), with CORS and the trace finished as usual.
Task<http::Response> answer_guarded(RouteHandler handler, ApiContext& ctx) {
  std::optional<Error> failure;
  try {
    co_return co_await handler(ctx);
  } catch (...) {
    failure = Error(exception_text(std::current_exception())).context("answering the request");
  }
  co_return ctx.error(ApiError::internal(std::move(*failure)));
}

// Everything under the trace layer: CORS around the route.
Task<http::Response> route_request(const ApiRouter& router, http::Request& request,
                                   std::span<const log::Span> spans) {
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
      response = co_await answer_guarded(handler, ctx);
    }
    router.cors.finish(request, response);
  }
  if (path != nullptr && handler == nullptr && !response.headers.contains("allow")) {
    response.headers.set("allow", allow_value(*path));
  }
  co_return response;
}

Task<http::Response> serve_api(std::shared_ptr<const ApiRouter> router, http::Request& request) {
  RequestTrace trace(request);
  http::Response response = co_await route_request(*router, request, trace.spans());
  trace.finish(response);
  co_return response;
}

Task<http::Response> serve_local(std::shared_ptr<const LocalRouter> router, http::Request& request) {
  if (under_api_prefix(request.path)) co_return co_await router->api(request);
  if (request.method == "GET" || request.method == "HEAD") co_return co_await router->web(request);
  http::Response response(405);
  response.headers.set("allow", "GET,HEAD");
  co_return response;
}

}  // namespace

bool under_api_prefix(std::string_view path) {
  if (!path.starts_with(API_PREFIX)) return false;
  return path.size() == API_PREFIX.size() || path[API_PREFIX.size()] == '/';
}

Result<http::Handler> api_router_with(std::span<const Route> routes, std::shared_ptr<lib::AppState> state,
                                      const std::vector<std::string>& origins) {
  QM_ASSIGN_OR_RETURN(Cors cors, Cors::from_origins(origins));
  auto router = std::make_shared<ApiRouter>(ApiRouter{std::move(state), std::move(cors), RouteTree{}});
  for (const Route& r : routes) router->tree.add(r.path, r.method, r.handler);
  std::shared_ptr<const ApiRouter> shared = std::move(router);
  return http::Handler([shared](http::Request& request) { return serve_api(shared, request); });
}

http::Handler local_router(http::Handler api, http::Handler web) {
  auto shared = std::make_shared<const LocalRouter>(LocalRouter{std::move(api), std::move(web)});
  return [shared](http::Request& request) { return serve_local(shared, request); };
}

}  // namespace quillmar::api
