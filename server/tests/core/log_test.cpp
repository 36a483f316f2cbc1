/*
 * Checks the directives of the log filter and the exact text of formatted lines. A filter is
 * parsed from comma-separated pieces, each a level, a target or target=level, and is then asked
 * whether a level at a target is written. A line is built from a time in microseconds, a level, a
 * target, a message, fields and enclosing spans, plain or coloured.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace quillmar::log {
namespace {

// 2026-03-01T09:30:05.123456Z
constexpr int64_t T = 1772357405123456;

TEST(LogFilterTest, Directives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool written;
  };
  // A target directive also covers the modules below it, and the longer match wins even when a
  // shorter one follows: ::api stays at debug despite the later warn. Of two bare levels the later
  // counts, so "info,,warn" drops Info. A target without a level lets even Trace through.
  const Case cases[] = {
      {"warn", Level::Warn, "quillmar_server", true},
      {"warn", Level::Info, "quillmar_server", false},
      {"quillmar_server=debug", Level::Debug, "quillmar_server::api", true},
      {"quillmar_server=debug", Level::Info, "http_trace", false},
      {"info,quillmar_server=debug", Level::Info, "http_trace", true},
      {"info,quillmar_server=debug", Level::Debug, "http_trace", false},
      {"info,,warn", Level::Info, "x", false},
      {"info,,warn", Level::Warn, "x", true},
      {"quillmar_server", Level::Trace, "quillmar_server::setup", true},
      {"INFO", Level::Info, "x", true},
      {"debug,quillmar_server=off", Level::Error, "quillmar_server", false},
      {"debug,quillmar_server=off", Level::Debug, "other", true},
      {"error,quillmar_server::api=debug,quillmar_server=warn", Level::Debug, "quillmar_server::api", true},
      {"error,quillmar_server::api=debug,quillmar_server=warn", Level::Info, "quillmar_server::setup", false},
      {"", Level::Error, "quillmar_server", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f.has_value()) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.written) << c.spec << " " << c.target;
  }
}

TEST(LogFilterTest, UnreadablePieceDiscardsTheWholeValue) {
  EXPECT_FALSE(Filter::parse("info,quillmar_server=loud").has_value());
  EXPECT_FALSE(Filter::parse("=info").has_value());
  // The default filter draws its line between Info and Debug.
  auto d = Filter::default_filter();
  EXPECT_TRUE(d.enabled(Level::Info, "anything"));
  EXPECT_FALSE(d.enabled(Level::Debug, "quillmar_server"));
  EXPECT_TRUE(d.enabled(Level::Error, "http_trace"));
}

TEST(LogLineTest, PlainLines) {
  // Levels are right-aligned to five characters, so INFO gets an extra blank and ERROR doesn't.
  EXPECT_EQ(format_line(T, Level::Info, "quillmar_server", "started", {}, {}, false),
            "2026-03-01T09:30:05.123456Z  INFO quillmar_server: started\n");
  EXPECT_EQ(format_line(T, Level::Error, "t", "m", {}, {}, false), "2026-03-01T09:30:05.123456Z ERROR t: m\n");
  // A display field is written bare; a text field is quoted and escaped, which keeps its newline
  // from splitting the line.
  std::vector<Field> fields = {display("status", "500"), text("what", "say \"hi\"\n")};
  std::vector<Span> spans = {{"request", {display("method", "GET"), display("uri", "/x")}}, {"inner", {}}};
  EXPECT_EQ(format_line(T, Level::Debug, "http_trace", "done", fields, spans, false),
            "2026-03-01T09:30:05.123456Z DEBUG request{method=GET uri=/x}:inner: http_trace: done status=500 "
            "what=\"say \\\"hi\\\"\\n\"\n");
  EXPECT_EQ(format_line(-1, Level::Warn, "t", "m", {}, {}, false), "<unknown time>  WARN t: m\n");
}

TEST(LogLineTest, ColouredLine) {
  std::vector<Field> fields = {display("k", "v")};
  // The colour wraps the padded level, blank included, and is reset after each piece; the message
  // and the field's value stay plain.
  EXPECT_EQ(format_line(T, Level::Warn, "t", "m", fields, {}, true),
            "\x1b[2m2026-03-01T09:30:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m "
            "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0mv\n");
}

}  // namespace
}  // namespace quillmar::log
