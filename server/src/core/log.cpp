/*
 * Turns log events into text lines on standard output, dropping those that a directive filter
 * rejects. init or init_with builds one sink, the filter plus the colour choice, and publishes it
 * through an atomic pointer; until then events are discarded. After that, event loads the pointer,
 * asks the filter, reads the wall clock and hands format_line's result to write_all. The sink
 * isn't changed once published, so logging threads read it without a lock.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/env.h"
#include "core/text.h"

namespace quillmar::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ' ') return false;
  }
  return true;
}

}  // namespace

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({std::nullopt, Level::Info});
  f.directives_.push_back({std::string(HTTP_TRACE), Level::Info});
  return f;
}

// Splits at commas and skips empty pieces, so "info,,http_trace=warn" gives two directives. Blanks
// around "=" aren't removed: "api = info" is refused, since neither "api " nor " info" is
// accepted. One bad piece discards the whole spec.
std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view piece =
        text::trim_blanks(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Going one past the end stops the loop. After a trailing comma start equals spec.size(),
    // which substr accepts, and the last pass sees an empty piece.
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "warn" sets a level for every target and can't name
      // a target.
      if (auto level = parse_level(piece)) {
        f.directives_.push_back({std::nullopt, *level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = piece.substr(0, eq);
      auto level = parse_level(piece.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), *level});
    }
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive decides: a longer target beats a shorter one,
  // any target beats none; among equals the later one wins.
  const Directive* best = nullptr;
  long best_len = -1;
  for (const auto& d : directives_) {
    long len = -1;
    if (d.target) {
      // A plain text prefix, with no regard for "::" boundaries: a directive for "http" also
      // covers "http_trace".
      if (target.substr(0, d.target->size()) != *d.target) continue;
      len = static_cast<long>(d.target->size());
    }
    // With >= a directive without a target, length -1, can replace the initial -1; with > it would
    // never be chosen.
    if (len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  if (best == nullptr || best->level == Level::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

namespace {

struct Sink {
  Filter filter = Filter::default_filter();
  bool colours = true;
};

std::atomic<Sink*> g_sink{nullptr};
// Kept apart from g_sink so that the exchange lets exactly one caller through, even when two
// install at once.
std::atomic<bool> g_installed{false};

const char* RESET = "\x1b[0m";
const char* DIM = "\x1b[2m";
const char* BOLD = "\x1b[1m";
const char* ITALIC = "\x1b[3m";

void paint(std::string& out, bool colours, const char* style, std::string_view s) {
  if (colours) {
    out += style;
    out += s;
    out += RESET;
  } else {
    out += s;
  }
}

void append_field(std::string& out, const Field& f, bool colours) {
  paint(out, colours, ITALIC, f.name);
  paint(out, colours, DIM, "=");
  if (f.quoted) {
    out += text::debug_quoted(f.value);
  } else {
    out += f.value;
  }
}

// Takes microseconds since the epoch and writes UTC: 1500000 becomes 1970-01-01T00:00:01.500000Z.
// A negative value is how event reports an unreadable clock, and refusing it keeps the remainder
// below from going negative.
void append_time(std::string& out, int64_t unix_micros) {
  if (unix_micros < 0) {
    out += "<unknown time>";
    return;
  }
  time_t secs = static_cast<time_t>(unix_micros / 1000000);
  struct tm tm;
  if (gmtime_r(&secs, &tm) == nullptr) {
    out += "<unknown time>";
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unix_micros % 1000000));
  out += buf;
}

// write may take only part of the buffer, so the loop resumes at the first byte not yet written.
// An interrupted call is retried; another error drops the rest of the line and leaves a note on
// standard error.
void write_all(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string note = "couldn't write a log line: " + std::string(std::strerror(errno)) + "\n";
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, note.data(), note.size());
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void install(Sink* sink) {
  if (g_installed.exchange(true)) {
    std::fputs("Unable to install global subscriber: a global default trace dispatcher has already been set\n", stderr);
    std::exit(1);
  }
  g_sink.store(sink);
}

}  // namespace

// Without colours, an Info event at 1500000 with target "app", message "ready", field n=3 and
// spans a{x=1} and b reads "1970-01-01T00:00:01.500000Z  INFO a{x=1}:b: app: ready n=3".
std::string format_line(int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, std::span<const Span> spans, bool colours) {
  std::string out;
  out.reserve(128 + message.size());
  if (colours) {
    out += DIM;
    append_time(out, unix_micros);
    out += RESET;
  } else {
    append_time(out, unix_micros);
  }
  out += ' ';
  const char* name = "";
  const char* colour = "";
  // A table: one level a line.
  // clang-format off
  switch (level) {
    // Names are padded to five characters so that what follows lines up from one level to the
    // next.
    case Level::Error: name = "ERROR"; colour = "\x1b[31m"; break;
    case Level::Warn: name = " WARN"; colour = "\x1b[33m"; break;
    case Level::Info: name = " INFO"; colour = "\x1b[32m"; break;
    case Level::Debug: name = "DEBUG"; colour = "\x1b[34m"; break;
    case Level::Trace: case Level::Off: name = "TRACE"; colour = "\x1b[35m"; break;
  }
  // clang-format on
  paint(out, colours, colour, name);
  out += ' ';
  if (!spans.empty()) {
    for (const auto& span : spans) {
      paint(out, colours, BOLD, span.name);
      if (!span.fields.empty()) {
        paint(out, colours, BOLD, "{");
        for (size_t i = 0; i < span.fields.size(); ++i) {
          if (i) out += ' ';
          append_field(out, span.fields[i], colours);
        }
        paint(out, colours, BOLD, "}");
      }
      paint(out, colours, DIM, ":");
    }
    out += ' ';
  }
  paint(out, colours, DIM, target);
  paint(out, colours, DIM, ":");
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    append_field(out, f, colours);
  }
  out += '\n';
  return out;
}

void init() {
  auto* sink = new Sink();  // lives for the process
  auto no_color = env::get("NO_COLOR");
  sink->colours = !(no_color && !no_color->empty());
  if (auto spec = env::get("QUILLMAR_LOG")) {
    // A spec that can't be parsed is dropped without a message, and the default filter stays.
    if (auto parsed = Filter::parse(*spec)) sink->filter = std::move(*parsed);
  }
  install(sink);
}

void init_with(Filter filter, bool colours) {
  auto* sink = new Sink{std::move(filter), colours};
  install(sink);
}

bool enabled(Level level, std::string_view target) {
  // Acquire pairs with the store in install, so a thread that sees the pointer also sees the
  // finished filter behind it.
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           std::span<const Span> spans) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(level, target)) return;
  int64_t micros = -1;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    micros = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  write_all(format_line(micros, level, target, message, fields, spans, sink->colours));
}

}  // namespace quillmar::log
