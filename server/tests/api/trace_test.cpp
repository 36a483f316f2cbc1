/*
 * Checks what the request trace writes to the log and that ticket and token values are left out of
 * it. `serve` sends one request through a local router whose two API routes fail with a 500 and a
 * 400, and `log_lines` runs such calls under a given filter and returns the lines they wrote. The
 * expected lines are compared whole and in order, so their wording, level and target are all fixed
 * here.
 */
#include "api/trace.h"

#include <gtest/gtest.h>

#include "api/context.h"
#include "api/router.h"
#include "api_test_support.h"

namespace quillmar::api {
namespace {

using api_test::log_lines;
using api_test::run;
using Lines = std::vector<std::string>;

// Each context goes in front of what is there, so the last one added is read first: "listing
// library 3: reading items: disk I/O error".
Task<http::Response> fail(ApiContext& ctx) {
  co_return ctx.error(
      ApiError::internal(Error("disk I/O error").context("reading items").context("listing library 3")));
}

// A 400 is the caller's mistake, so the tests expect no ERROR line for it.
Task<http::Response> refuse(ApiContext& ctx) { co_return ctx.error(ApiError::bad_request("no")); }

Task<http::Response> web(http::Request&) { co_return http::Response(200, "page"); }

const Route ROUTES[] = {{"/items/{id}/stream", "GET", fail}, {"/refuse", "GET", refuse}};

// Goes through the local router so that pages outside the API can be shown to leave no trace. The
// log names the HTTP version, so it is set on the request before sending.
void serve(const char* method, const char* target, http::Version version = http::Version::Http11) {
  auto api = api_router_with(ROUTES, nullptr, {}).value();
  auto local = local_router(std::move(api), web);
  auto request = api_test::make_request(method, target);
  request.version = version;
  run(local, request);
}

// A parameter's name is decoded, trimmed and case-folded before it is compared, but is written as
// it was sent: "tick%65t=abc" becomes "tick%65t=". Only the value goes, so the log still shows
// that a ticket was there. A value shaped like a ticket is dropped under any name, while one that
// starts with a letter instead of a number stays. Line breaks and control bytes are escaped, so a
// request can't start a log line of its own.
TEST(TraceTest, UriLeavesOutTicketValues) {
  struct Case {
    const char* path;
    // No query and an empty one are different: the first is traced without a "?", the second keeps
    // it.
    std::optional<std::string> query;
    const char* traced;
  };
  const Case cases[] = {
      {"/api/v1/items/5/stream", std::nullopt, "/api/v1/items/5/stream"},
      {"/api/v1/items/5/stream", "ticket=abc.def", "/api/v1/items/5/stream?ticket="},
      {"/s", "x=1&ticket=abc&y=2", "/s?x=1&ticket=&y=2"},
      {"/s", "tick%65t=abc&TICKET=abc", "/s?tick%65t=&TICKET="},
      {"/s", "ticket=a&ticket=b", "/s?ticket=&ticket="},
      // Near names: padded, encoded, in another case.
      {"/s", "Ticket=a", "/s?Ticket="},
      {"/s", "ticket%20=a&ticket+=b&%09ticket=c", "/s?ticket%20=&ticket+=&%09ticket="},
      // ";" is part of a value, as the query reader takes it: the whole
      // value of a ticket goes, and a name after ";" is no parameter's.
      {"/s", "ticket=s;cret&x=1", "/s?ticket=&x=1"},
      {"/s", "ticket=a;ticket=b;c", "/s?ticket="},
      {"/s", "x=1;ticket=a", "/s?x=1;ticket=a"},
      {"/s", ";ticket=a&token=;b", "/s?;ticket=a&token="},
      {"/s", "tic%E2%84%AAet=a", "/s?tic%E2%84%AAet="},  // the Kelvin sign folds to "k"
      {"/s", "token=a&TOKEN%20=b&tok%65n=c", "/s?token=&TOKEN%20=&tok%65n="},
      {"/s", "ticket&token", "/s?ticket&token"},
      // Names that only look near keep their values.
      {"/s", "tickets=a&&", "/s?tickets=a&&"},
      {"/s", "ticket_id=4&tokens=5&access=6", "/s?ticket_id=4&tokens=5&access=6"},
      // A ticket under any name, encoded or padded.
      {"/s", "t=3.1700086400.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_", "/s?t="},
      {"/s", "link=%2B3%2E-17%2EAbc-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+", "/s?link="},
      {"/s", "v=3.17.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "/s?v=3.17.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"/s", "v=a.17.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_",
       "/s?v=a.17.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_"},
      {"/s", "", "/s?"},
      {"/a\nb", "x=\x01", "/a%0Ab?x=%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(traced_uri(c.path, c.query), c.traced) << c.traced;
}

TEST(TraceTest, DebugTracesEveryApiRequestInItsSpan) {
  // The span is written before each line at this filter, the handler's own error included, so the
  // cleaned uri has to be right in every one of them. Both spellings of the ticket name lose their
  // value.
  const std::string span = "request{method=GET uri=/api/v1/items/5/stream?ticket=&x=1&tick%65t= version=HTTP/1.1}: ";
  Lines lines =
      log_lines("info,http_trace=debug", [] { serve("GET", "/api/v1/items/5/stream?ticket=SECRET&x=1&tick%65t=S2"); });
  Lines want = {
      "DEBUG " + span + "http_trace: started processing request",
      "ERROR " + span + "quillmar_server::api: listing library 3: reading items: disk I/O error",
      "DEBUG " + span + "http_trace: finished processing request latency=N ms status=500",
      "ERROR " + span +
          "http_trace: response failed classification=Status code: 500 Internal Server Error latency=N ms",
  };
  // The order matters too: the handler logs the cause before the trace reports the finished
  // request and then the failure.
  EXPECT_EQ(lines, want);

  Lines refused = log_lines("info,http_trace=debug", [] { serve("GET", "/api/v1/refuse", http::Version::Http2); });
  Lines want_refused = {
      "DEBUG request{method=GET uri=/api/v1/refuse version=HTTP/2.0}: http_trace: started processing request",
      "DEBUG request{method=GET uri=/api/v1/refuse version=HTTP/2.0}: http_trace: finished processing request "
      "latency=N ms status=400",
  };
  // Two lines only: a 4xx is finished but not classified as a failure.
  EXPECT_EQ(refused, want_refused);

  // Preflights are traced; the web app is not.
  Lines preflight = log_lines("info,http_trace=debug", [] {
    serve("OPTIONS", "/api/v1/x", http::Version::Http10);
    serve("GET", "/dashboard");
    serve("POST", "/dashboard");
  });
  // Both lines belong to the OPTIONS request, which is traced although no route has that path. The
  // page and the 405 outside the prefix add none.
  ASSERT_EQ(preflight.size(), 2u);
  EXPECT_EQ(preflight[1],
            "DEBUG request{method=OPTIONS uri=/api/v1/x version=HTTP/1.0}: http_trace: finished processing request "
            "latency=N ms status=200");
}

// At the default filter the error lines come without the span, so they carry no uri. The 400 and
// the 404 write nothing.
TEST(TraceTest, TheDefaultFilterWritesOnlyTheTwoErrorLines) {
  Lines lines = log_lines(nullptr, [] {
    serve("GET", "/api/v1/items/5/stream?ticket=SECRET");
    serve("GET", "/api/v1/refuse");
    serve("GET", "/api/v1/nothing");
  });
  Lines want = {
      "ERROR quillmar_server::api: listing library 3: reading items: disk I/O error",
      "ERROR http_trace: response failed classification=Status code: 500 Internal Server Error latency=N ms",
  };
  EXPECT_EQ(lines, want);
}

// The cause and the failure line have different targets, so silencing the first leaves the second.
// Only "off" removes both.
TEST(TraceTest, AnInternalErrorIsNotLoggedWhenItsTargetIsFilteredOut) {
  Lines lines = log_lines("info,quillmar_server::api=off", [] { serve("GET", "/api/v1/items/5/stream"); });
  Lines want = {"ERROR http_trace: response failed classification=Status code: 500 Internal Server Error latency=N ms"};
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(log_lines("off", [] { serve("GET", "/api/v1/items/5/stream"); }).empty());
}

}  // namespace
}  // namespace quillmar::api
