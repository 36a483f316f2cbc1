/*
 * Checks how a file becomes an HTTP answer, from single decisions up to bytes on a socket. The
 * date, range, content type and plan tests run tables of inputs through plain functions and touch
 * no file. The body tests write a temporary file, get a Response for it, drain the body by pieces
 * or by extents, and compare the result with the bytes kept in memory. The last two tests fetch
 * such a file from a running server instead. The page cache switches outlast the test that sets
 * them, so they have to be put back before the next test relies on them.
 */
#include "http/static_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine_support.h"
#include "http/byte_range.h"
#include "http/http_date.h"

namespace quillmar::http {
namespace {

// The parser is strict: a one-digit day in the first form, a zone other than GMT, a trailing
// space, a lower-case weekday or a day the month doesn't have gives nullopt. 2028 has a 29
// February and 2100 has none, being divisible by 100 but not by 400. The two-digit year is given
// its century by the parser: 94 reads as 1994, 26 as 2026.
TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    // Optional because 0 and -1 are real times here, the epoch and the second before it, so no
    // number is left to mean failure.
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

// Against the C library's calendar, from before the epoch to the last
// four-digit year, in steps that land on every hour, weekday and month end.
TEST(HttpDateTest, WritesWhatTheCLibraryWritesAndReadsItBack) {
  const int64_t first = -62135596800;  // 0001-01-01
  const int64_t last = 253402300799;   // 9999-12-31 23:59:59
  // 29 days, one hour and seven seconds. The odd part moves the time of day along with the date,
  // so the walk doesn't stay at midnight.
  const int64_t step = 86400 * 29 + 3607;
  int checked = 0;
  for (int64_t t = first; t <= last; t += step, ++checked) {
    std::time_t c_time = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&c_time, &tm), nullptr);
    char expected[64];
    // %a and %b follow the process locale; the English names hold in the "C" locale a program
    // starts in.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const std::string written = format_http_date(t);
    // ASSERT, so a wrong calendar stops at its first bad date instead of reporting thousands.
    ASSERT_EQ(written, expected) << t;
    // Reading back is asked for only where the year has four digits by itself; below 1000 the
    // writer just has to agree with what %Y gives.
    if (tm.tm_year + 1900 >= 1000) {
      ASSERT_EQ(parse_http_date(written), t) << written;
    }
  }
  // The range holds about 125,750 steps, so a lower count means the loop's bounds or step were
  // changed and the walk has become thin.
  EXPECT_GT(checked, 100000);
  EXPECT_EQ(format_http_date(last), "Fri, 31 Dec 9999 23:59:59 GMT");
  // Division that rounds toward zero would put -1 on 1 January 1970; the day has to be rounded
  // down.
  EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// An end past the file is cut to its last byte: 900-5000 of 1000 bytes starts at 900 and has
// length 100. A suffix longer than the file means the whole file. One malformed range spoils the
// list, so "0-1,5-4" is Unparseable, while two well-formed ones are Several even when both lie
// past the end. Empty list elements are skipped, but a list of nothing else is Unparseable.
TEST(ByteRangeTest, OneRangeAgainstTheFileSize) {
  using O = RangeAnswer::Outcome;
  struct Case {
    const char* header;
    uint64_t size;
    O outcome;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  // The sizes and numbers at the edges matter. On an empty file "-1" is a Single of length 0, yet
  // "0-" is Unsatisfiable. An end of 18446744073709551615 is the largest uint64_t, so it must be
  // cut to the file before one is added for the length, or the sum wraps to 0; one more no longer
  // fits and is Unparseable.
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
    // Start and length carry meaning for Single only, which is why the other rows leave them out.
    if (c.outcome == O::Single) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.length, c.length) << c.header;
    }
  }
}

// The extension is what follows the last dot of the last path component. A dot in a directory name
// doesn't count, nor does one that begins the file name, so "/m/.mp4" has no extension. The \xff
// row puts a byte outside ASCII through the case folding.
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

// The order fixed here: if-unmodified-since can end in 412, then if-none-match or
// if-modified-since in 304, then if-range decides whether the range counts, and only then is the
// range looked at. The three dates lie one second apart around the modification time, so an
// off-by-one comparison shows.
TEST(StaticFileTest, ConditionsComeBeforeTheRange) {
  using K = FilePlan::Kind;
  static constexpr int64_t modified = 784111777;  // static: Case below defaults to it
  const char* at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    K kind;
    uint64_t start = 0;
    uint64_t length = 0;
    // nullopt stands for a file without a modification time. if-unmodified-since then fails with
    // 412, while if-modified-since is ignored and the whole file is sent.
    std::optional<int64_t> mtime = modified;
  };
  // if-range wants the date exactly as the server writes it: the same second in another form drops
  // the range and gives Whole. A dropped range isn't parsed either, so "bytes=x" does no harm
  // there, though alone an unparseable range is Unsatisfiable. A tag in if-none-match that doesn't
  // match also switches if-modified-since off.
  const std::vector<Case> cases = {
      {"nothing asked", {}, K::Whole, 0, 1000},
      {"a range", {{"range", "bytes=10-19"}}, K::Partial, 10, 10},
      {"unmodified since the change", {{"if-unmodified-since", at}, {"range", "bytes=0-1"}}, K::Partial, 0, 2},
      {"unmodified since before the change", {{"if-unmodified-since", before}}, K::PreconditionFailed},
      {"unmodified since, no modification time",
       {{"if-unmodified-since", after}},
       K::PreconditionFailed,
       0,
       0,
       std::nullopt},
      {"modified since the change", {{"if-modified-since", at}}, K::NotModified},
      {"modified since after the change", {{"if-modified-since", after}, {"range", "bytes=0-1"}}, K::NotModified},
      {"modified since before the change", {{"if-modified-since", before}}, K::Whole, 0, 1000},
      {"modified since, no modification time", {{"if-modified-since", after}}, K::Whole, 0, 1000, std::nullopt},
      {"a date that doesn't parse", {{"if-modified-since", "yesterday"}}, K::Whole, 0, 1000},
      {"412 before 304", {{"if-unmodified-since", before}, {"if-modified-since", after}}, K::PreconditionFailed},
      {"none-match any", {{"if-none-match", "*"}}, K::NotModified},
      {"none-match a tag", {{"if-none-match", "\"abc\""}}, K::Whole, 0, 1000},
      {"none-match a tag outranks modified-since",
       {{"if-none-match", "\"abc\""}, {"if-modified-since", after}},
       K::Whole,
       0,
       1000},
      {"if-range the current date", {{"if-range", at}, {"range", "bytes=10-19"}}, K::Partial, 10, 10},
      {"if-range an older date", {{"if-range", before}, {"range", "bytes=10-19"}}, K::Whole, 0, 1000},
      {"if-range another spelling of the date",
       {{"if-range", "Sunday, 06-Nov-94 08:49:37 GMT"}, {"range", "bytes=10-19"}},
       K::Whole,
       0,
       1000},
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

// A file of `size` bytes that differ from their neighbours, removed after
// the test.
class MediaFile {
 public:
  explicit MediaFile(size_t size) {
    // An array, not a pointer to a literal: mkstemp writes the name it chose over the X's.
    char name[] = "/tmp/quillmar-static-file-XXXXXX";
    const int fd = ::mkstemp(name);
    // Throws because the ASSERT macros can't be used in a constructor.
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    bytes_.resize(size);
    // Neighbours differ by 7, and i / 4099 shifts the pattern by one every 4099 bytes, so data
    // from the wrong page shows up: byte 4 is 28 but byte 4100 is 29. Without that term the bytes
    // would repeat every 256 and a read off by a whole page would pass. As it is they repeat after
    // 524,672.
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    if (::write(fd, bytes_.data(), size) != static_cast<ssize_t>(size)) throw std::runtime_error("write failed");
    ::close(fd);
  }
  ~MediaFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // What the constructor wrote. Truncating the file on disk doesn't change it, so tests can still
  // compare against the full contents.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string path_;
  std::string bytes_;
};

// Which of the body's two calls drains it: next() for TextBlocks, next_extent() for Extents.
enum class Drive { TextBlocks, Extents };

// What draining a file answer gave: its status, the bytes (extents read back
// from their descriptor) and the error that ended it early, if any.
struct Drained {
  int status = 0;
  std::string bytes;
  std::string error;
};

// How a body looks into the page cache: as the kernel allows (cachestat
// where it has it), by one-byte reads only, or finding nothing there.
enum class Look { Kernel, Probes, Misses };
constexpr Look LOOKS[] = {Look::Kernel, Look::Probes, Look::Misses};
// Sets both switches each time, so going from one look to another clears the earlier one;
// look(Look::Kernel) clears both.
void look(Look l) {
  force_cache_probes_for_tests(l == Look::Probes);
  force_cache_misses_for_tests(l == Look::Misses);
}
const char* look_name(Look l) { return l == Look::Kernel ? " kernel" : l == Look::Probes ? " probes" : " missing"; }

// Drains the body of `answer` one way; `between` runs after the first
// piece. References: the caller waits.
Task<Drained> drain_answer(Response answer, Drive drive, const std::function<void()>& between) {
  Drained out;
  out.status = answer.status;
  auto* source = std::get_if<std::unique_ptr<BodySource>>(&answer.body);
  // An answer without a body source yields its status and no bytes.
  if (source == nullptr || !*source) co_return out;
  BodySource& body = **source;
  bool first = true;
  while (true) {
    if (drive == Drive::TextBlocks) {
      auto piece = co_await body.next();
      if (!piece) {
        out.error = piece.error().to_string();
        break;
      }
      // Two layers: a failed result is an error, while a good result holding nothing is the normal
      // end of the body.
      if (!*piece) break;
      EXPECT_LE((*piece)->size(), FILE_PIECE);
      out.bytes.append(**piece);
    } else {
      EXPECT_TRUE(body.offers_extents());
      auto extent = co_await body.next_extent();
      if (!extent) {
        out.error = extent.error().to_string();
        break;
      }
      if (!*extent) break;
      EXPECT_LE((*extent)->length, FILE_EXTENT);
      std::string held((*extent)->length, '\0');
      // pread takes the offset from the extent and leaves the descriptor's own position alone. The
      // span is read back at once, before `between` can change the file beneath it.
      EXPECT_EQ(::pread((*extent)->fd, held.data(), held.size(), static_cast<off_t>((*extent)->offset)),
                static_cast<ssize_t>(held.size()));
      out.bytes += held;
    }
    if (first && between) between();
    first = false;
  }
  co_return out;
}

// `range` is the full header value, unit included; when it's empty no header is added and the
// answer is a 200.
Request get_request(const std::string& range) {
  Request request;
  request.method = "GET";
  if (!range.empty()) request.headers.add("range", range);
  return request;
}

// Serves `path` for GET with `range` (none when empty) and drains the body.
Task<Drained> drain(const std::string& path, const std::string& range, Drive drive,
                    const std::function<void()>& between) {
  const Request request = get_request(range);
  Response answer = co_await serve_file(request, path);
  co_return co_await drain_answer(std::move(answer), drive, between);
}

// Every range comes out byte for byte whichever way the engine drives the
// body, from the page cache or (every look missing) through the pool.
TEST(FileBodyTest, RangesComeOutWholeEitherWay) {
  // More than two extents long, so the whole file takes at least three steps whichever way it's
  // driven.
  const size_t size = 2 * FILE_EXTENT + 3 * FILE_PIECE + 1234;
  MediaFile file(size);
  struct Case {
    std::string range;
    size_t start;
    size_t length;
  };
  // Range ends are inclusive: 5 to FILE_PIECE + 100 is FILE_PIECE + 96 bytes, and FILE_EXTENT - 3
  // to FILE_EXTENT + 2 is 6 bytes around that offset.
  const std::vector<Case> cases = {
      {"", 0, size},
      {"bytes=0-0", 0, 1},
      {"bytes=0-" + std::to_string(FILE_PIECE - 1), 0, FILE_PIECE},
      {"bytes=5-" + std::to_string(FILE_PIECE + 100), 5, FILE_PIECE + 96},
      {"bytes=" + std::to_string(FILE_EXTENT - 3) + "-" + std::to_string(FILE_EXTENT + 2), FILE_EXTENT - 3, 6},
      {"bytes=100-" + std::to_string(FILE_EXTENT + 999), 100, FILE_EXTENT + 900},
      {"bytes=-1", size - 1, 1},
      {"bytes=" + std::to_string(size - 70000) + "-", size - 70000, 70000},
  };
  for (Look l : LOOKS) {
    look(l);
    for (Drive drive : {Drive::TextBlocks, Drive::Extents}) {
      for (const auto& c : cases) {
        const std::function<void()> nothing;
        Drained got = test::run_task(drain(file.path(), c.range, drive, nothing));
        const std::string what = c.range + look_name(l) + (drive == Drive::TextBlocks ? " pieces" : " extents");
        EXPECT_EQ(got.status, c.range.empty() ? 200 : 206) << what;
        EXPECT_EQ(got.error, "") << what;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print both buffers.
        EXPECT_TRUE(got.bytes == file.bytes().substr(c.start, c.length)) << what;
      }
    }
  }
  look(Look::Kernel);
}

// A file cut short under its answer ends the body with an error rather than
// with fewer bytes than declared, whichever way it is read.
TEST(FileBodyTest, FileTruncatedUnderTheAnswerFails) {
  for (Look l : LOOKS) {
    look(l);
    for (Drive drive : {Drive::TextBlocks, Drive::Extents}) {
      // A new file for each run, as the previous one was cut.
      MediaFile file(3 * FILE_EXTENT);
      // Runs after the first piece or extent, leaving 10 bytes past the first extent's length. The
      // status stays 200 because it was decided before the cut.
      const std::function<void()> cut = [&file] { ASSERT_EQ(::truncate(file.path().c_str(), FILE_EXTENT + 10), 0); };
      Drained got = test::run_task(drain(file.path(), "", drive, cut));
      EXPECT_EQ(got.status, 200);
      EXPECT_NE(got.error.find("the file ended before its length"), std::string::npos) << got.error;
      EXPECT_LT(got.bytes.size(), 3 * FILE_EXTENT);
      // What did arrive must be the file's true beginning, with no filler in place of the lost
      // bytes.
      EXPECT_TRUE(file.bytes().starts_with(got.bytes)) << look_name(l);
    }
  }
  look(Look::Kernel);
}

// A file handed over described but closed: the head is decided without
// opening it, the body opens it on the pool once, when first asked for
// bytes, and an opener's error ends the body as a failed read does.
TEST(FileBodyTest, AnUnopenedFileIsOpenedWhenItsFirstBytesAreDue) {
  MediaFile file(FILE_EXTENT + FILE_PIECE + 5);
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  for (Drive drive : {Drive::TextBlocks, Drive::Extents}) {
    for (bool fails : {false, true}) {
      const std::string what =
          std::string(drive == Drive::TextBlocks ? "pieces" : "extents") + (fails ? " failing" : "");
      int opened = 0;
      // Captures this iteration's locals by reference, so the answer has to be drained before the
      // iteration ends.
      FileOpener open = [&]() -> Result<UniqueFd> {
        ++opened;
        if (fails) return Error("the file changed after its answer began");
        return UniqueFd(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
      };
      const Request request = get_request("bytes=3-");
      Response answer = test::run_task(serve_opened_file(request, describe_unopened(st, open), file.path()));
      EXPECT_EQ(answer.status, 206) << what;
      // The last position is inclusive, hence size - 1, and the total comes from the stat result,
      // as nothing has been opened yet.
      EXPECT_EQ(*answer.headers.get("content-range"),
                "bytes 3-" + std::to_string(file.bytes().size() - 1) + "/" + std::to_string(file.bytes().size()))
          << what;
      EXPECT_EQ(opened, 0) << what;
      const std::function<void()> nothing;
      Drained got = test::run_task(drain_answer(std::move(answer), drive, nothing));
      // Holds for the failing opener too: it isn't tried a second time.
      EXPECT_EQ(opened, 1) << what;
      if (fails) {
        EXPECT_EQ(got.error, "reading the file: the file changed after its answer began") << what;
        EXPECT_EQ(got.bytes, "") << what;
      } else {
        EXPECT_EQ(got.error, "") << what;
        EXPECT_TRUE(got.bytes == file.bytes().substr(3)) << what;
      }
    }
  }
}

// The file answer on the wire: HTTP/1.1 sends spans of the file with
// sendfile, h2c reads pieces; both give the same bytes for ranges that end
// inside a piece or a span, cached or through the pool.
TEST(FileAnswerTest, SameBytesOverBothProtocols) {
  const size_t size = FILE_EXTENT + 2 * FILE_PIECE + 77;
  MediaFile file(size);
  // The path goes into the query unescaped, which works because the temporary name has only
  // slashes, hyphens, letters and digits.
  const std::string target = test::url("/file?path=" + file.path());
  struct Case {
    std::string range;  // for curl -r; empty: the whole file
    size_t start;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"", 0, size},
      {"3-" + std::to_string(FILE_PIECE + 10), 3, FILE_PIECE + 8},
      {std::to_string(FILE_EXTENT - 1) + "-" + std::to_string(FILE_EXTENT), FILE_EXTENT - 1, 2},
      {"-100", size - 100, 100},
  };
  for (bool misses : {false, true}) {
    force_cache_misses_for_tests(misses);
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
      for (const auto& c : cases) {
        std::vector<std::string> args{protocol};
        // curl puts "bytes=" in front of the range itself.
        if (!c.range.empty()) args.insert(args.end(), {"-r", c.range});
        args.push_back(target);
        test::CurlRun run = test::curl(args);
        const std::string what = std::string(protocol) + " " + c.range + (misses ? " missing" : " cached");
        EXPECT_EQ(run.exit_code, 0) << what << ": " << run.err;
        // The status isn't checked, but a server that ignored the range would send the whole file
        // and fail here.
        EXPECT_TRUE(run.out == file.bytes().substr(c.start, c.length)) << what << ": " << run.out.size() << " bytes";
      }
    }
  }
  force_cache_misses_for_tests(false);
}

// A file cut short while HTTP/1.1 sends it with sendfile: the connection
// closes before the declared length instead of waiting or padding.
TEST(FileAnswerTest, TruncatedUnderSendfileClosesTheConnection) {
  // 32 MiB is meant to exceed what the socket buffers take in while the client isn't reading, so
  // that sending is still under way when the file is cut.
  const size_t size = 32 * 1024 * 1024;
  MediaFile file(size);
  test::RawClient client;
  client.send("GET /file?path=" + file.path() + " HTTP/1.1\r\nhost: x\r\n\r\n");
  // Waiting for the head makes sure the full length was declared before the cut; an earlier cut
  // would just give a shorter, complete answer.
  ASSERT_TRUE(client.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }));
  ASSERT_EQ(::truncate(file.path().c_str(), 4 * FILE_EXTENT), 0);
  // The request doesn't ask for the connection to be closed, so reaching the end shows that the
  // server gave it up.
  EXPECT_TRUE(client.read_to_eof(std::chrono::seconds(20)));
  const size_t head = client.data().find("\r\n\r\n") + 4;
  EXPECT_NE(client.data().find("content-length: " + std::to_string(size)), std::string::npos);
  EXPECT_LT(client.data().size() - head, size);
}

}  // namespace
}  // namespace quillmar::http
