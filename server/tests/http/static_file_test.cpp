#include "http/static_file.h"

#include <gtest/gtest.h>

#include "http/byte_range.h"
#include "http/http_date.h"

namespace quillmar::http {
namespace {

TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Wednesday, 16-Dec-26 10:00:00 GMT", 1797415200},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.unix) << c.text;
}

TEST(ByteRangeTest, OneRangeAgainstTheFileSize) {
  using O = RangeAnswer::Outcome;
  struct Case {
    const char* header;
    uint64_t size;
    O outcome;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  const Case cases[] = {
      {"bytes=0-499", 1000, O::Single, 0, 500},
      {"bytes=500-999", 1000, O::Single, 500, 500},
      {"bytes=500-", 1000, O::Single, 500, 500},
      {"bytes=999-", 1000, O::Single, 999, 1},
      {"bytes=900-5000", 1000, O::Single, 900, 100},
      {"bytes=-500", 1000, O::Single, 500, 500},
      {"bytes=-5000", 1000, O::Single, 0, 1000},
      {"bytes=5-5", 1000, O::Single, 5, 1},
      {"BYTES=0-0", 1000, O::Single, 0, 1},
      {"bytes= 0-9 ,", 1000, O::Single, 0, 10},
      {"bytes=,0-9", 1000, O::Single, 0, 10},
      {"bytes=-1", 0, O::Single, 0, 0},
      {"bytes=0-18446744073709551615", 10, O::Single, 0, 10},
      {"bytes=1000-", 1000, O::Unsatisfiable},
      {"bytes=1000-2000", 1000, O::Unsatisfiable},
      {"bytes=-0", 1000, O::Unsatisfiable},
      {"bytes=0-", 0, O::Unsatisfiable},
      {"bytes=0-1,5-6", 1000, O::Several},
      {"bytes=0-1, -5", 1000, O::Several},
      {"bytes=5000-6000,7000-", 1000, O::Several},
      {"bytes=5-4", 1000, O::Unparseable},
      {"bytes=0-1,5-4", 1000, O::Unparseable},
      {"bytes=abc", 1000, O::Unparseable},
      {"bytes=-", 1000, O::Unparseable},
      {"bytes=+5-", 1000, O::Unparseable},
      {"bytes=0 -9", 1000, O::Unparseable},
      {"bytes=", 1000, O::Unparseable},
      {"bytes=,", 1000, O::Unparseable},
      {"bytes 0-9", 1000, O::Unparseable},
      {"items=0-9", 1000, O::Unparseable},
      {"bytes=18446744073709551616-", 1000, O::Unparseable},
  };
  for (const auto& c : cases) {
    RangeAnswer r = resolve_range(c.header, c.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.header;
    if (c.outcome == O::Single) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

TEST(StaticFileTest, ContentTypeByExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/m/a.mp4", "video/mp4"},
      {"/m/a.M4V", "video/x-m4v"},
      {"/m/a.webm", "video/webm"},
      {"/m/a.Mkv", "video/x-matroska"},
      {"/m/a.avi", "video/x-msvideo"},
      {"/m/a.mov", "video/quicktime"},
      {"/m/a.ts", "video/vnd.dlna.mpeg-tts"},
      {"/m/a.m2ts", "video/vnd.dlna.mpeg-tts"},
      {"/m/a.txt", "application/octet-stream"},
      {"/m/film", "application/octet-stream"},
      {"/m.mp4/film", "application/octet-stream"},
      {"/m/.mp4", "application/octet-stream"},
      {"/m/a.mp\xff", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(StaticFileTest, ConditionsComeBeforeTheRange) {
  using K = FilePlan::Kind;
  const int64_t modified = 784111777;
  const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    K kind;
    uint64_t start = 0;
    uint64_t length = 0;
    std::optional<int64_t> mtime = modified;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, K::Whole, 0, 1000},
      {"a range", {{"range", "bytes=10-19"}}, K::Partial, 10, 10},
      {"unmodified since the change", {{"if-unmodified-since", at}, {"range", "bytes=0-1"}}, K::Partial, 0, 2},
      {"unmodified since before the change", {{"if-unmodified-since", before}}, K::PreconditionFailed},
      {"unmodified since, no modification time", {{"if-unmodified-since", after}}, K::PreconditionFailed, 0, 0,
       std::nullopt},
      {"modified since the change", {{"if-modified-since", at}}, K::NotModified},
      {"modified since after the change", {{"if-modified-since", after}, {"range", "bytes=0-1"}}, K::NotModified},
      {"modified since before the change", {{"if-modified-since", before}}, K::Whole, 0, 1000},
      {"modified since, no modification time", {{"if-modified-since", after}}, K::Whole, 0, 1000, std::nullopt},
      {"a date that doesn't parse", {{"if-modified-since", "yesterday"}}, K::Whole, 0, 1000},
      {"412 before 304", {{"if-unmodified-since", before}, {"if-modified-since", after}}, K::PreconditionFailed},
      {"none-match any", {{"if-none-match", "*"}}, K::NotModified},
      {"none-match a tag", {{"if-none-match", "\"abc\""}}, K::Whole, 0, 1000},
      {"none-match a tag outranks modified-since", {{"if-none-match", "\"abc\""}, {"if-modified-since", after}},
       K::Whole, 0, 1000},
      {"if-range the current date", {{"if-range", at}, {"range", "bytes=10-19"}}, K::Partial, 10, 10},
      {"if-range an older date", {{"if-range", before}, {"range", "bytes=10-19"}}, K::Whole, 0, 1000},
      {"if-range another spelling of the date", {{"if-range", "Sunday, 06-Nov-94 08:49:37 GMT"},
                                                  {"range", "bytes=10-19"}},
       K::Whole, 0, 1000},
      {"if-range a tag", {{"if-range", "\"abc\""}, {"range", "bytes=10-19"}}, K::Whole, 0, 1000},
      {"if-range without a range", {{"if-range", before}}, K::Whole, 0, 1000},
      {"if-range over a bad range", {{"if-range", before}, {"range", "bytes=x"}}, K::Whole, 0, 1000},
      {"an unsatisfiable range", {{"range", "bytes=1000-"}}, K::Unsatisfiable},
      {"an unparseable range", {{"range", "pages=1"}}, K::Unsatisfiable},
      {"several ranges", {{"range", "bytes=0-1,3-4"}}, K::Multipart},
      {"304 before the range check", {{"if-modified-since", at}, {"range", "bytes=0-1,3-4"}}, K::NotModified},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.headers) h.add(name, value);
    FilePlan plan = plan_file_answer(h, 1000, c.mtime);
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    if (c.kind == K::Whole || c.kind == K::Partial) {
      EXPECT_EQ(plan.start, c.start) << c.name;
      EXPECT_EQ(plan.length, c.length) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar::http
