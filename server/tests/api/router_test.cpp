/*
 * Sends requests through the API router and checks routing, CORS headers and the split between the
 * API and the web app. Some tests use the real handlers on a fresh database; others swap in small
 * handlers, so that the answer shows which route matched or how the router treats a handler's
 * headers and exceptions. The router answers in layers: a path picks a route, its method set then
 * gives a handler or a 405, and the CORS layer adds its headers to the result. `local_router`
 * wraps the API router and sends paths outside `/api/v1` to a page handler.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/context.h"
#include "api/cors.h"
#include "api_test_support.h"
#include "db/database.h"
#include "routes/routes.h"
#include "shared/app_state.h"

namespace quillmar::api {
namespace {

using api_test::body_of;
using api_test::header;
using api_test::run;

// The one origin `real_api` allows by default, so a test that sends it expects to see it echoed
// back.
const char* const ORIGIN = "http://localhost:3000";
// The fallback's body under the prefix. Outside the prefix a 404 has an empty body, so the body
// tells which of the two answered.
const char* const ROUTE_NOT_FOUND = R"({"code":"not_found","error":"route not found"})";

// The folders of the fresh databases, removed once every test has run.
class DatabaseFolders : public ::testing::Environment {
 public:
  // mkdtemp overwrites the X's in place, so `pattern` must be a writable string and holds the real
  // folder name afterwards. The name is recorded for TearDown.
  static std::string make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "router_test_XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    made().push_back(pattern);
    return pattern;
  }
  void TearDown() override {
    for (const std::string& dir : made()) {
      std::error_code ignored;
      // The overload with an error code doesn't throw, so one folder that can't be removed doesn't
      // keep the rest from being cleaned up.
      std::filesystem::remove_all(dir, ignored);
    }
    made().clear();
  }

 private:
  // A static inside a function is built on first use, so it is ready whatever the order in which
  // namespace-scope objects are initialised.
  static std::vector<std::string>& made() {
    static std::vector<std::string> dirs;
    return dirs;
  }
};
// Registering during static initialisation gets the environment in before the tests start.
// GoogleTest takes ownership of the pointer, so it must not be deleted here; the variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const database_folders =
    ::testing::AddGlobalTestEnvironment(new DatabaseFolders);

// A state on a fresh database, so that the real handlers can answer.
std::shared_ptr<shared::AppState> fresh_state() {
  std::string dir = DatabaseFolders::make();
  auto db = db::open_database(dir);
  EXPECT_TRUE(db.ok());
  auto state = shared::open_state(std::move(db).value(), nullptr, "http://tessary.test", "http://web.test");
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

// Each call opens its own database, so tests don't see each other's data.
http::Handler real_api(std::vector<std::string> origins = {ORIGIN}) {
  auto r = routes::api_router(fresh_state(), std::move(origins));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The real table with every handler answering 200 and its path parameters,
// so that a test sees which route matched.
Task<http::Response> report(ApiContext& ctx) {
  std::string params;
  // The number of parameters isn't known here, so the loop asks for 0, 1, 2 and so on until there
  // is none. "/libraries/7" gives "[7]", and a route without parameters gives an empty text.
  for (size_t i = 0;; ++i) {
    auto p = ctx.path_text(i);
    if (!p) break;
    params += "[" + *p + "]";
  }
  co_return http::Response::with(200, "text/plain", ctx.request().method + " " + params);
}

std::vector<Route> reporting_table() {
  std::vector<Route> routes;
  // Keeps the real paths and methods and replaces only the handler, so a change to the real table
  // is tested without a second copy of it.
  for (const Route& r : routes::api_routes()) routes.push_back({r.path, r.method, report});
  return routes;
}

// The sets drop duplicates: a path and method registered twice would leave fewer than 28
// endpoints. There are fewer paths than endpoints, 24 against 28, because some paths serve several
// methods. Adding a route means updating these counts.
TEST(RouteTableTest, RegistersEveryEndpointOnce) {
  auto routes = routes::api_routes();
  EXPECT_EQ(routes.size(), 28u);
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> endpoints;
  for (const Route& r : routes) {
    paths.insert(r.path);
    endpoints.insert({r.path, r.method});
    EXPECT_NE(r.handler, nullptr);
  }
  EXPECT_EQ(paths.size(), 24u);
  EXPECT_EQ(endpoints.size(), 28u);
}

// Checks that a known path with the wrong method names its methods in `allow`, in alphabetical
// order. HEAD is listed wherever GET is, though the table doesn't need a route of its own for it.
// Methods are case-sensitive, so "get" is refused on a path that serves GET.
TEST(RouterTest, MethodsOutsideThePathsSetGet405WithAllow) {
  auto api = real_api();
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/api/v1/health", "GET,HEAD"},
      {"get", "/api/v1/health", "GET,HEAD"},
      {"PUT", "/api/v1/settings", "GET,HEAD,PATCH"},
      {"GET", "/api/v1/libraries/7", "DELETE,PATCH"},
      {"DELETE", "/api/v1/libraries", "GET,HEAD,POST"},
      {"PUT", "/api/v1/invites", "GET,HEAD,POST"},
      {"GET", "/api/v1/setup/claim", "POST"},
      {"HEAD", "/api/v1/setup/claim", "POST"},
      {"GET", "/api/v1/sessions/abc", "DELETE"},
      {"POST", "/api/v1/users/3", "DELETE"},
      {"GET", "/api/v1/users/3/approve", "POST"},
      {"PATCH", "/api/v1/items/3/stream", "GET,HEAD"},
      // The static segment wins over {id}: no fall-through to DELETE.
      {"DELETE", "/api/v1/invites/accept", "POST"},
      {"DELETE", "/api/v1/folders/suggestions", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    auto r = run(api, c.method, c.path, {{"origin", ORIGIN}});
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(header(r, "allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(body_of(r), "") << c.path;
    // The CORS headers must be on refusals too, otherwise a browser would hide the 405 from the
    // web app.
    EXPECT_EQ(header(r, "vary"), CORS_VARY);
    EXPECT_EQ(header(r, "access-control-allow-origin"), ORIGIN);
  }
}

// Matching is exact and works on the path as sent: a trailing slash, a doubled slash, another case
// or an encoded letter ("%68ealth" for "health") each make a different path. The query is not part
// of it, so "/api/v1?x=1" is the bare prefix.
TEST(RouterTest, UnmatchedPathsUnderThePrefixGetTheApiFallback) {
  auto api = real_api();
  const char* paths[] = {
      "/api/v1",
      "/api/v1/",
      "/api/v1/nothing",
      "/api/v1/health/",
      "/api/v1/HEALTH",
      "/api/v1//health",
      "/api/v1/libraries//items",
      "/api/v1/libraries/7/items/x",
      "/api/v1/invites/accept/x",
      "/api/v1/%68ealth",
      "/api/v1?x=1",
  };
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const char* p : paths) {
      auto r = run(api, method, p);
      EXPECT_EQ(r.status, 404) << method << " " << p;
      EXPECT_EQ(body_of(r), ROUTE_NOT_FOUND) << p;
      EXPECT_EQ(header(r, "content-type"), "application/json");
      EXPECT_EQ(header(r, "vary"), CORS_VARY);
      // A missing path has no methods to offer; an `allow` header here would mean that some route
      // had matched.
      EXPECT_EQ(header(r, "allow"), "(none)");
    }
  }
}

// Parameters are taken as text, so "abc" and "-3" match {id} and it is left to the handler to
// judge them. They are decoded after matching: "a%20b" arrives as "a b". "acceptx" shows that the
// static "accept" wins only on the whole segment.
TEST(RouterTest, PathsMatchTheirRoutes) {
  auto table = reporting_table();
  // The null state will do because `report` reads nothing but the request and its path parameters.
  auto api = api_router_with(table, nullptr, {ORIGIN}).value();
  struct Case {
    const char* method;
    const char* path;
    const char* answer;  // "method [params]"
  };
  const Case cases[] = {
      {"GET", "/api/v1/health", "GET "},
      {"HEAD", "/api/v1/health", "HEAD "},
      {"GET", "/api/v1/libraries?x=1", "GET "},
      {"PATCH", "/api/v1/libraries/7", "PATCH [7]"},
      {"GET", "/api/v1/libraries/-3/items", "GET [-3]"},
      {"POST", "/api/v1/libraries/abc/scan", "POST [abc]"},
      {"GET", "/api/v1/items/5/stream?ticket=x", "GET [5]"},
      {"POST", "/api/v1/invites/accept", "POST "},
      {"DELETE", "/api/v1/invites/acceptx", "DELETE [acceptx]"},
      {"DELETE", "/api/v1/invites/9", "DELETE [9]"},
      {"DELETE", "/api/v1/sessions/a%20b", "DELETE [a b]"},
      {"POST", "/api/v1/users/4/approve", "POST [4]"},
      {"GET", "/api/v1/folders/suggestions", "GET "},
  };
  for (const auto& c : cases) {
    auto r = run(api, c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(body_of(r), c.answer) << c.method << " " << c.path;
    EXPECT_EQ(header(r, "allow"), "(none)") << c.path;
  }
}

// An OPTIONS request gets 200 whether or not a route exists; only `allow` differs, naming the
// methods of a known path and absent for an unknown one. Without asked-for headers the allowed
// ones are "*", and with them the list is echoed.
TEST(CorsTest, PreflightsAreAnsweredOnEveryPathUnderThePrefix) {
  auto api = real_api();
  auto r = run(api, "OPTIONS", "/api/v1/libraries", {{"origin", ORIGIN}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "");
  EXPECT_EQ(header(r, "access-control-allow-origin"), ORIGIN);
  EXPECT_EQ(header(r, "access-control-allow-methods"), "*");
  EXPECT_EQ(header(r, "access-control-allow-headers"), "*");
  EXPECT_EQ(header(r, "vary"), CORS_VARY);
  EXPECT_EQ(header(r, "allow"), "GET,HEAD,POST");
  // Credentials, caching time and exposed headers are not offered, so their absence is part of the
  // contract.
  EXPECT_EQ(header(r, "access-control-allow-credentials"), "(none)");
  EXPECT_EQ(header(r, "access-control-max-age"), "(none)");
  EXPECT_EQ(header(r, "access-control-expose-headers"), "(none)");

  auto unrouted = run(api, "OPTIONS", "/api/v1/nothing", {{"origin", ORIGIN}});
  EXPECT_EQ(unrouted.status, 200);
  EXPECT_EQ(header(unrouted, "access-control-allow-origin"), ORIGIN);
  EXPECT_EQ(header(unrouted, "allow"), "(none)");

  // The browser's asked-for headers are named back, so `authorization` is covered.
  auto with_headers = run(api, "OPTIONS", "/api/v1/me",
                          {{"origin", ORIGIN}, {"access-control-request-headers", "authorization,content-type"}});
  EXPECT_EQ(header(with_headers, "access-control-allow-headers"), "authorization,content-type");
  EXPECT_EQ(header(with_headers, "allow"), "GET,HEAD");
}

// Origins are compared byte for byte, so a trailing slash or upper case is enough to miss. An
// entry that can't be a header value, such as the one with \x01, is dropped without failing the
// router, and the good entries around it still work.
TEST(CorsTest, OnlyExactConfiguredOriginsAreAllowed) {
  auto api = real_api({"http://a.example", "bad\x01value", "", "http://b.example"});
  struct Case {
    const char* origin;  // null: none sent
    bool allowed;
  };
  const Case cases[] = {
      {"http://a.example", true},
      {"http://b.example", true},
      {"http://a.example/", false},
      {"HTTP://A.EXAMPLE", false},
      {"http://c.example", false},
      {"bad\x01value", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (c.origin != nullptr) headers.emplace_back("origin", c.origin);
      auto r = run(api, method, "/api/v1/health", headers);
      // A foreign origin doesn't change the status. The server only leaves out the allow header,
      // and the browser then withholds the response from the page.
      EXPECT_EQ(r.status, 200);
      // The row with a null origin is marked as not allowed, so the null pointer is not used as
      // the expected text.
      EXPECT_EQ(header(r, "access-control-allow-origin"), c.allowed ? c.origin : "(none)")
          << method << " " << (c.origin ? c.origin : "(none)");
      EXPECT_EQ(header(r, "vary"), CORS_VARY);
    }
  }
  // An empty configuration, or one of invalid values only: no origin is allowed.
  for (std::vector<std::string> origins : {std::vector<std::string>{}, std::vector<std::string>{"x\ny"}}) {
    auto none = real_api(origins);
    auto r = run(none, "OPTIONS", "/api/v1/health", {{"origin", "x\ny"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "access-control-allow-origin"), "(none)");
  }
  // Bytes above 127 are valid header bytes.
  auto utf8 = real_api({"http://b\xc3\xbc.example"});
  EXPECT_EQ(
      header(run(utf8, "GET", "/api/v1/me", {{"origin", "http://b\xc3\xbc.example"}}), "access-control-allow-origin"),
      "http://b\xc3\xbc.example");
}

// The router refuses to be built, so a null state is enough. Only the exact text "*" is refused:
// "* " and "*\t" pass the check, as they are not the wildcard.
TEST(CorsTest, AStarOriginIsRefused) {
  const char* text = "QUILLMAR_WEB_ORIGINS can't contain \"*\"; list the exact origins";
  auto r = routes::api_router(nullptr, {"http://localhost:3000", "*"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
  EXPECT_EQ(check_web_origins({"*"}).error().message(), text);
  EXPECT_TRUE(check_web_origins({"*\t", "* ", "http://x"}).ok());
}

Task<http::Response> with_vary(ApiContext&) {
  http::Response r(200, "x");
  r.headers.add("vary", "accept-encoding");
  co_return r;
}

// Replacing `vary` would lose the handler's "accept-encoding", and a cache could then serve the
// wrong encoding. Two separate headers are expected, the handler's first.
TEST(CorsTest, VaryIsAppendedToTheHandlersOwn) {
  const Route routes[] = {{"/x", "GET", with_vary}};
  auto api = api_router_with(routes, nullptr, {}).value();
  auto r = run(api, "GET", "/api/v1/x");
  auto vary = r.headers.get_all("vary");
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "accept-encoding");
  EXPECT_EQ(vary[1], CORS_VARY);
}

Task<http::Response> throws(ApiContext&) {
  throw std::runtime_error("the disk went away");
  // Not reached, but it makes the function a coroutine. Without a co_return the exception would
  // leave the plain call itself, before there was a Task to await.
  co_return http::Response(200);
}

// A handler's exception answers like any failure of the server, and still
// goes through the CORS layer.
TEST(RouterTest, AHandlersExceptionAnswers500WithCors) {
  const Route routes[] = {{"/x", "GET", throws}};
  auto api = api_router_with(routes, nullptr, {ORIGIN}).value();
  auto r = run(api, "GET", "/api/v1/x", {{"origin", ORIGIN}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r), R"({"code":"internal","error":"something went wrong on the server"})");
  EXPECT_EQ(header(r, "access-control-allow-origin"), ORIGIN);
}

// The API router on its own, with no web app behind it, still puts CORS headers on paths it
// doesn't serve. "/api/v1x" begins with the same letters as the prefix but isn't under it, as the
// prefix must end at a segment boundary.
TEST(RouterTest, TheRelayViewAnswersPathsOutsideThePrefixWith404) {
  auto api = real_api();
  for (const char* path : {"/dashboard", "/", "/_app/app.js", "/api/v1x", "/api", "/API/v1/health"}) {
    auto r = run(api, "GET", path, {{"origin", ORIGIN}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(body_of(r), "") << path;
    EXPECT_EQ(header(r, "vary"), CORS_VARY);
    EXPECT_EQ(header(r, "access-control-allow-origin"), ORIGIN);
    EXPECT_EQ(run(api, "OPTIONS", path).status, 200) << path;
  }
}

// A stand-in web app that names what it was asked.
Task<http::Response> fake_web_page(http::Request& request) {
  // The target is echoed whole, so the cases also show that the query reaches the page handler.
  co_return http::Response::with(200, "text/html", "page " + request.method + " " + request.target);
}

// Outside the prefix the page handler gets only GET and HEAD, and other methods get a 405. OPTIONS
// is among those here, though the API router alone would answer it with 200, and no CORS headers
// are added. Paths under the prefix go to the API router and keep its bodies, its headers and its
// preflights.
TEST(RouterTest, TheLocalRouterServesTheWebAppOutsideThePrefix) {
  auto local = local_router(real_api(), fake_web_page);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/dashboard", 200, "page GET /dashboard"},
      {"HEAD", "/dashboard?x=1", 200, "page HEAD /dashboard?x=1"},
      {"GET", "/", 200, "page GET /"},
      {"GET", "/_app/app.js", 200, "page GET /_app/app.js"},
      {"GET", "/api/v1x", 200, "page GET /api/v1x"},
      {"GET", "/api", 200, "page GET /api"},
      {"POST", "/dashboard", 405, ""},
      {"OPTIONS", "/dashboard", 405, ""},
      {"DELETE", "/", 405, ""},
      {"get", "/dashboard", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = run(local, c.method, c.path, {{"origin", ORIGIN}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.path;
    EXPECT_EQ(header(r, "allow"), c.status == 405 ? "GET,HEAD" : "(none)");
    EXPECT_EQ(header(r, "vary"), "(none)") << c.path;
    EXPECT_EQ(header(r, "access-control-allow-origin"), "(none)") << c.path;
  }
  // The API keeps its own answers.
  auto api = run(local, "GET", "/api/v1/nothing", {{"origin", ORIGIN}});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(body_of(api), ROUTE_NOT_FOUND);
  EXPECT_EQ(header(api, "vary"), CORS_VARY);
  EXPECT_EQ(run(local, "OPTIONS", "/api/v1/health").status, 200);
  EXPECT_EQ(header(run(local, "POST", "/api/v1/health"), "allow"), "GET,HEAD");
}

}  // namespace
}  // namespace quillmar::api
