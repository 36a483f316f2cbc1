// Log events: one line per event on standard output.
//
// Line: "{rfc3339 utc, 6 fractional digits}Z {level:>5} {spans }{target}: {message}{ field=value}*".
// The filter is a list of directives (a bare level, "target=level" or a bare
// target) read from QUILLMAR_LOG; colours follow NO_COLOR. Any thread may log;
// each line is formatted completely and written with one write, so lines
// never interleave. Events the filter rejects cost no formatting.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::log {

// Most severe first; a directive's level admits itself and everything above it.
enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets of the server's own modules.
inline constexpr std::string_view MAIN = "quillmar_server";
inline constexpr std::string_view API = "quillmar_server::api";
inline constexpr std::string_view SETUP = "quillmar_server::setup";
inline constexpr std::string_view TUNNEL = "quillmar_server::tunnel";
// The request-trace layer; deliberately outside the quillmar_server prefix.
inline constexpr std::string_view HTTP_TRACE = "http_trace";

// One named value. A text value is written quoted with backslash escapes; a
// display value (numbers, addresses, preformatted text) is written as it is.
struct Field {
  std::string name;
  std::string value;
  bool quoted = false;
};
inline Field text(std::string name, std::string value) { return {std::move(name), std::move(value), true}; }
inline Field display(std::string name, std::string value) { return {std::move(name), std::move(value), false}; }

// A span an event happens in: its name and fields.
struct Span {
  std::string name;
  std::vector<Field> fields;
};

class Filter {
 public:
  // The filter the server runs with when QUILLMAR_LOG gives none:
  // info for every target, and http_trace=info.
  static Filter default_filter();
  // Parses a directive list; nothing when any piece can't be read.
  static std::optional<Filter> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::optional<std::string> target;  // absent: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the process's sink from QUILLMAR_LOG and NO_COLOR. A second call
// stops the process ("Unable to install global subscriber").
void init();

// Installs the sink with an explicit filter (tests).
void init_with(Filter filter, bool colours);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event when the filter admits it. `spans` run outermost first.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {},
           std::span<const Span> spans = {});

// The line for an event at `unix_micros`, without the filter (tests).
std::string format_line(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, std::span<const Span> spans, bool colours);

// Shorthands for events without fields.
inline void error(std::string_view target, std::string_view message) { event(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { event(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { event(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { event(Level::Debug, target, message); }

}  // namespace quillmar::log
