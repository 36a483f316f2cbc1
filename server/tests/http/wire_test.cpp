// The answer-head rules both protocols share: dates, lengths and the fields
// a handler may not send.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillmar::http::wire {
namespace {

// The leap-day case is a century year that does have one: 951782400 is 11016 whole days after the
// epoch, which lands on 29 February 2000.
TEST(WireTest, ImfFixdate) {
  EXPECT_EQ(imf_fixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(imf_fixdate(1797391321), "Wed, 16 Dec 2026 03:22:01 GMT");
  EXPECT_EQ(imf_fixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The clock can't be pinned here, so just the shape is checked; regex_match has to fit the whole
  // string, so stray text at either end fails too.
  EXPECT_TRUE(
      std::regex_match(imf_fixdate_now(), std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
}

// Gives a Response a streamed body. Its first read already answers with an empty optional, so no
// text comes from it; the cases need the kind of body, not its content.
class BodySourceStub final : public BodySource {
 public:
  Task<Result<std::optional<std::string_view>>> next() override { co_return std::optional<std::string_view>{}; }
};

// Joins the fields in their order, so a comparison also fails when they are right but rearranged.
// The date is skipped because it may follow the clock.
std::string fields_of(const AnswerHead& head) {
  std::string out;
  for (const auto& f : head.fields) {
    if (f.name == "date") continue;
    out += std::string(f.name) + "=" + std::string(f.value) + ";";
  }
  return out;
}

TEST(WireTest, AnswerHead) {
  struct Case {
    const char* what;
    int status;
    const char* method;
    // Puts a BodySourceStub in place of the text, so there is no string to measure and a length
    // can come only from the handler.
    bool streamed;
    std::vector<Header> fields;
    const char* expected_fields;  // without "date"
    bool send_body;
  };
  // Rows without a stream carry "hello", hence the length 5 even where the handler says 99. A 304
  // differs: it keeps the handler's 1234 though the text has five bytes.
  const Case cases[] = {
      {"fixed body gets its length",
       200,
       "GET",
       false,
       {{"content-type", "text/plain"}},
       "content-type=text/plain;content-length=5;",
       true},
      {"the handler's length yields to the real one",
       200,
       "GET",
       false,
       {{"content-length", "99"}},
       "content-length=5;",
       true},
      {"HEAD keeps the GET length and sends no body", 200, "HEAD", false, {}, "content-length=5;", false},
      {"204 has no length", 204, "GET", false, {{"content-length", "5"}}, "", false},
      {"1xx has no length", 103, "GET", false, {}, "", false},
      {"304 keeps the representation's length",
       304,
       "GET",
       false,
       {{"content-length", "1234"}},
       "content-length=1234;",
       false},
      {"streamed without length", 200, "GET", true, {}, "", true},
      {"streamed with a plain length", 206, "GET", true, {{"content-length", "42"}}, "content-length=42;", true},
      {"streamed with a bad length", 200, "GET", true, {{"content-length", "+42"}}, "", true},
      {"connection fields are the engine's",
       200,
       "GET",
       false,
       {{"connection", "close"},
        {"transfer-encoding", "chunked"},
        {"keep-alive", "5"},
        {"upgrade", "x"},
        {"te", "trailers"}},
       "content-length=5;",
       true},
      {"fields that could split the header are left out",
       200,
       "GET",
       false,
       {{"x-a", "one\r\nset-cookie: evil"}, {"bad name", "v"}, {"x-b", "tab\tok"}, {"x-c", std::string("nul\0", 4)}},
       "x-b=tab\tok;content-length=5;",
       true},
  };
  for (const auto& c : cases) {
    Response r(c.status, "hello");
    if (c.streamed) r.body = std::make_unique<BodySourceStub>();
    for (const auto& f : c.fields) r.headers.add(f.name, f.value);
    AnswerHead head(r, c.method);
    EXPECT_EQ(fields_of(head), c.expected_fields) << c.what;
    EXPECT_EQ(head.send_body, c.send_body) << c.what;
    // fields_of hides the date, so a missing or doubled one would pass the comparison above; it is
    // counted separately.
    size_t dates = 0;
    for (const auto& f : head.fields) dates += f.name == "date";
    EXPECT_EQ(dates, 1u) << c.what;
  }
}

TEST(WireTest, HandlerDateIsKept) {
  Response r(200, "x");
  r.headers.add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  AnswerHead head(r, "GET");
  ASSERT_EQ(head.fields.front().name, "date");
  EXPECT_EQ(head.fields.front().value, "Thu, 01 Jan 1970 00:00:00 GMT");
  // The two are the handler's date and the length, so a date added by the engine would show up as
  // a third.
  EXPECT_EQ(head.fields.size(), 2u);
}

TEST(WireTest, RequestLinesThatNameAnotherVersion) {
  const std::pair<std::string_view, bool> cases[] = {
      {"GET / HTTP/2.0\r", true},     {"GET /x?y HTTP/1.2\r", true}, {"GET / HTTP/1.1", false},  // bare LF line end
      {"GET /a b HTTP/1.1\r", false},  // a space in the target
      {"GET  HTTP/1.1\r", false},     {"GET / HTTP/10.0\r", false},  {"GET / FTP/1.0\r", false}, {"", false},
  };
  for (const auto& [line, other] : cases) EXPECT_EQ(names_other_version(line), other) << line;
}

// An absolute target loses its scheme and host, whatever the scheme's letter case, and an empty
// path becomes a slash, also in front of a query.
TEST(WireTest, OriginForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/health?x=1", "/api/v1/health?x=1"},
      {"http://example.test/api/v1/health", "/api/v1/health"},
      {"HTTPS://example.test:8443/a/b?c=d", "/a/b?c=d"},
      {"http://example.test", "/"},
      {"http://example.test?q=1", "/?q=1"},
      {"*", "*"},
      {"/path/with://inside", "/path/with://inside"},
  };
  for (const auto& [target, origin] : cases) EXPECT_EQ(origin_form(target), origin) << target;
}

}  // namespace
}  // namespace quillmar::http::wire
