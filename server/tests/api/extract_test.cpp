/*
 * Sends hand-made requests through a real router whose small handlers echo what they extracted, so
 * the answers show how paths, queries and JSON bodies are decoded. Each table case pairs a request
 * with the status and text it must get, and one shared check also derives the expected content
 * type from the status. Further tests cover a body that fails to arrive, an answer that can't be
 * written as JSON, and the form decoder called directly.
 */
#include "api/context.h"

#include <gtest/gtest.h>

#include "api/form.h"
#include "api/router.h"
#include "api_test_support.h"

namespace quillmar::api {
namespace {

using api_test::body_of;
using api_test::header;
using api_test::run;

// The JSON body of the PATCH route. All three members are required, while unknown ones such as
// "extra" are ignored.
struct NewLibrary {
  std::string name;
  std::string kind;
  std::string path;
};
// The return type is deduced, so the definition must stand before the code that uses it. The
// echoed JSON lists the members in this order.
inline auto json_record(json::Tag<NewLibrary>) {
  return json::record<NewLibrary>("NewLibrary", json::field("name", &NewLibrary::name),
                                  json::field("kind", &NewLibrary::kind), json::field("path", &NewLibrary::path));
}

// Absent `limit` and `path` come back as null; `all` is registered as defaulted, so its absence
// gives false and no error.
struct ListQuery {
  std::optional<int64_t> limit;
  std::optional<std::string> path;
  bool all = false;
};
inline auto json_record(json::Tag<ListQuery>) {
  return json::record<ListQuery>("ListQuery", json::field("limit", &ListQuery::limit),
                                 json::field("path", &ListQuery::path), json::defaulted("all", &ListQuery::all));
}

// Answers with the parsed number, not the path text, so "+5" comes back as 5. A bad id is answered
// with 400 instead.
Task<http::Response> echo_id(ApiContext& ctx) {
  QM_EXTRACT(id, ctx.path_id());
  co_return ctx.json(id);
}

Task<http::Response> echo_text(ApiContext& ctx) {
  QM_EXTRACT(text, ctx.path_text());
  co_return ctx.json(text);
}

Task<http::Response> echo_query(ApiContext& ctx) {
  QM_EXTRACT(q, ctx.query<ListQuery>());
  co_return ctx.json(q);
}

// The route order of a handler with an id and a body: the id is read first.
Task<http::Response> rename(ApiContext& ctx) {
  QM_EXTRACT(id, ctx.path_id());
  QM_EXTRACT(body, co_await ctx.json_body<NewLibrary>());
  // Puts the id into the name so that one answer proves both were read: "Films" sent to id 3
  // returns "Films #3".
  body.name += " #" + std::to_string(id);
  co_return ctx.json(body, 201);
}

// Builds a string that isn't valid UTF-8, to see what json_answer does when it can't write a
// value.
Task<http::Response> unwritable(ApiContext&) {
  json::Value v = json::Value::object();
  v["name"] = std::string("bad \xff");
  co_return json_answer(v);
}

// These paths leave out the "/api/v1" that the requests carry.
const Route ROUTES[] = {
    {"/ids/{id}", "GET", echo_id},     {"/texts/{id}", "GET", echo_text},  {"/list", "GET", echo_query},
    {"/things/{id}", "PATCH", rename}, {"/unwritable", "GET", unwritable},
};

// A null state will do, as these handlers use only the request and their own values.
http::Handler api() { return api_router_with(ROUTES, nullptr, {}).value(); }

// Looks at position 0 only. An empty prefix matches any text, which cases with {201, "", true} use
// to check the status alone.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// `prefix` is for messages whose ending the test leaves open.
struct Answer {
  int status;
  std::string body;  // exact, or the beginning when `prefix`
  bool prefix = false;
};

void expect_answer(const http::Response& r, const Answer& want, const std::string& what) {
  EXPECT_EQ(r.status, want.status) << what;
  if (want.prefix) {
    EXPECT_TRUE(starts_with(body_of(r), want.body)) << what << ": " << body_of(r);
  } else {
    EXPECT_EQ(body_of(r), want.body) << what;
  }
  // Extraction and writing failures answer in plain text, unlike the JSON errors of ApiError; the
  // 200 and 201 answers are JSON. A case with a new status must fit this list.
  bool plain = r.status == 400 || r.status == 413 || r.status == 415 || r.status == 422 || r.status == 500;
  EXPECT_EQ(header(r, "content-type"), plain ? "text/plain; charset=utf-8" : "application/json") << what;
}

TEST(ExtractTest, PathParameters) {
  auto h = api();
  struct Case {
    const char* path;
    Answer answer;
  };
  // Escapes are decoded before the number is read, so "%31%32" is 12, while "%2B" is a lone sign
  // and "%20%31" starts with a space, both refused. The lowest int64 passes; one above the highest
  // doesn't. In a path "+" stays a plus, a malformed "%zz" is kept as text, and "%FF" is refused
  // because it doesn't decode to UTF-8.
  const Case cases[] = {
      {"/api/v1/ids/42", {200, "42"}},
      {"/api/v1/ids/+5", {200, "5"}},
      {"/api/v1/ids/-9223372036854775808", {200, "-9223372036854775808"}},
      {"/api/v1/ids/%31%32", {200, "12"}},
      {"/api/v1/ids/abc", {400, "Invalid URL: ", true}},
      {"/api/v1/ids/9223372036854775808", {400, "Invalid URL: ", true}},
      {"/api/v1/ids/1.5", {400, "Invalid URL: ", true}},
      {"/api/v1/ids/-", {400, "Invalid URL: ", true}},
      {"/api/v1/ids/%2B", {400, "Invalid URL: ", true}},
      {"/api/v1/ids/%20%31", {400, "Invalid URL: ", true}},
      {"/api/v1/texts/a%20b%2Fc", {200, R"("a b/c")"}},
      {"/api/v1/texts/a+b", {200, R"("a+b")"}},
      {"/api/v1/texts/%zz", {200, R"("%zz")"}},
      {"/api/v1/texts/%FF", {400, "Invalid URL: ", true}},
  };
  for (const auto& c : cases) expect_answer(run(h, "GET", c.path), c.answer, c.path);
}

TEST(ExtractTest, QueryStrings) {
  auto h = api();
  struct Case {
    const char* target;
    Answer answer;
  };
  // Unlike in a path, "+" means a space here and "%FF" becomes U+FFFD instead of a refusal. Names
  // are decoded too, so "li%6Dit" is `limit`; unknown names and empty pairs are skipped. An empty
  // `limit=` is an error, not null, and a repeated field is refused rather than letting one value
  // win.
  const Case cases[] = {
      {"/api/v1/list", {200, R"({"limit":null,"path":null,"all":false})"}},
      {"/api/v1/list?", {200, R"({"limit":null,"path":null,"all":false})"}},
      {"/api/v1/list?limit=5&all=true", {200, R"({"limit":5,"path":null,"all":true})"}},
      {"/api/v1/list?path=%2Fmedia%2Fa+b&other=1&&x", {200, R"({"limit":null,"path":"/media/a b","all":false})"}},
      {"/api/v1/list?li%6Dit=-3", {200, R"({"limit":-3,"path":null,"all":false})"}},
      {"/api/v1/list?path=%FF", {200, "{\"limit\":null,\"path\":\"\xef\xbf\xbd\",\"all\":false}"}},
      {"/api/v1/list?limit=abc", {400, "Failed to deserialize query string", true}},
      {"/api/v1/list?limit=", {400, "Failed to deserialize query string", true}},
      {"/api/v1/list?limit=1&limit=2", {400, "Failed to deserialize query string: duplicate field `limit`"}},
      {"/api/v1/list?all=yes", {400, "Failed to deserialize query string", true}},
      {"/api/v1/list?limit=99999999999999999999", {400, "Failed to deserialize query string", true}},
  };
  for (const auto& c : cases) expect_answer(run(h, "GET", c.target), c.answer, c.target);
}

TEST(ExtractTest, JsonBodies) {
  auto h = api();
  // The extra member must be ignored, not refused, in each case that succeeds with this body.
  const std::string good = R"({"name":"Films","kind":"movies","path":"/m","extra":[1]})";
  struct Case {
    const char* what;
    const char* target;
    const char* content_type;  // null: none
    // Owned, because some cases compute it. The limit is tested on both sides: `good` padded with
    // spaces to exactly JSON_BODY_LIMIT passes, since JSON allows trailing whitespace, and one
    // byte more gives 413. That larger body is all spaces, so a 413 rather than a 400 shows that
    // size is judged before syntax.
    std::string body;
    Answer answer;
  };
  // Text that isn't JSON gives 400; JSON that doesn't fit the type gives 422. Columns count from
  // 1: in {"name":1} the offending 1 is the ninth character, and the missing `path` is reported at
  // the closing brace, column 28. The last case has no content type either, yet must fail on its
  // id, which proves the id is read first.
  const Case cases[] = {
      {"good",
       "/api/v1/things/3",
       "application/json",
       good,
       {201, R"({"name":"Films #3","kind":"movies","path":"/m"})"}},
      {"parameters", "/api/v1/things/3", "application/json; charset=utf-8", good, {201, "", true}},
      {"letter case", "/api/v1/things/3", "Application/JSON", good, {201, "", true}},
      {"suffix", "/api/v1/things/3", "application/vnd.quillmar+json", good, {201, "", true}},
      {"no content type",
       "/api/v1/things/3",
       nullptr,
       good,
       {415, "Expected request with `Content-Type: application/json`"}},
      {"text", "/api/v1/things/3", "text/plain", good, {415, "Expected request with `Content-Type: application/json`"}},
      {"lookalike",
       "/api/v1/things/3",
       "application/jsonx",
       good,
       {415, "Expected request with `Content-Type: application/json`"}},
      {"other type",
       "/api/v1/things/3",
       "text/json",
       good,
       {415, "Expected request with `Content-Type: application/json`"}},
      {"not json",
       "/api/v1/things/3",
       "application/json",
       "kind=x",
       {400, "Failed to parse the request body as JSON: expected value at line 1 column 1"}},
      {"cut short",
       "/api/v1/things/3",
       "application/json",
       R"({"name":"x")",
       {400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 11"}},
      {"empty",
       "/api/v1/things/3",
       "application/json",
       "",
       {400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"}},
      {"trailing",
       "/api/v1/things/3",
       "application/json",
       good + "x",
       {400, "Failed to parse the request body as JSON: trailing characters", true}},
      {"missing member",
       "/api/v1/things/3",
       "application/json",
       R"({"name":"x","kind":"movies"})",
       {422, "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 28"}},
      {"wrong type",
       "/api/v1/things/3",
       "application/json",
       R"({"name":1})",
       {422, "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a "
             "string at line 1 column 9"}},
      {"twice",
       "/api/v1/things/3",
       "application/json",
       R"({"name":"a","name":"b"})",
       {422, "Failed to deserialize the JSON body into the target type: duplicate field `name`", true}},
      {"too large",
       "/api/v1/things/3",
       "application/json",
       std::string(JSON_BODY_LIMIT + 1, ' '),
       {413, "Failed to buffer the request body", true}},
      {"at the limit",
       "/api/v1/things/3",
       "application/json",
       good + std::string(JSON_BODY_LIMIT - good.size(), ' '),
       {201, "", true}},
      {"id before body", "/api/v1/things/abc", nullptr, "", {400, "Invalid URL: ", true}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Null sends no header at all, which is how the missing content type is tested.
    if (c.content_type != nullptr) headers.emplace_back("content-type", c.content_type);
    expect_answer(run(h, "PATCH", c.target, headers, c.body), c.answer, c.what);
  }
}

// A body the transport could not deliver.
class BrokenBody final : public http::BodyReader {
 public:
  // Reports the failure as a result, not an exception, and ignores the size limit.
  Task<http::BodyRead> read_all(size_t) override {
    http::BodyRead r;
    r.outcome = http::BodyRead::Outcome::Failed;
    r.error = "connection reset by peer";
    co_return r;
  }
};

TEST(ExtractTest, ABodyThatFailsToArriveIsRefused) {
  // The content type has to be right, or the request would be refused with 415 before the body is
  // read.
  auto request = api_test::make_request("PATCH", "/api/v1/things/3", {{"content-type", "application/json"}});
  request.body = std::make_unique<BrokenBody>();
  expect_answer(run(api(), request), {400, "Failed to buffer the request body: connection reset by peer"}, "broken");
}

TEST(ExtractTest, AnUnwritableAnswerIsAPlainText500) {
  auto r = run(api(), "GET", "/api/v1/unwritable");
  // "bad " fills indexes 0 to 3, so the broken byte is at 4.
  expect_answer(r, {500, "invalid UTF-8 byte at index 4: 0xFF"}, "unwritable");
}

TEST(FormTest, Decoding) {
  // With false, "+" stays as it is; hex digits may be lower case, and the malformed "%zz" and the
  // cut-off "%4" are kept as text.
  EXPECT_EQ(percent_decode("a%20b+c%2b%zz%4", false), "a b+c+%zz%4");
  // With true, a bare "+" becomes a space, but the plus decoded from "%2B" must stay a plus.
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  // Pairs are split before decoding, so the escaped "=" and "&" of the last pair are plain text.
  // Only the first "=" splits, an empty piece between two "&" is dropped, and a pair with an empty
  // name is kept.
  auto pairs = parse_form("a=1&&b&c=x=y&=v&d%3D=%26");
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}, {"d=", "&"}};
  EXPECT_EQ(pairs, want);
  EXPECT_TRUE(parse_form("").empty());
}

}  // namespace
}  // namespace quillmar::api
