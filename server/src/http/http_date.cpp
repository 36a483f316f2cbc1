/*
 * Converts between Unix seconds and the date text of HTTP headers, writing one form and reading
 * three. Each of the three parsers walks its own cursor from the start of the text, so a failed
 * attempt leaves nothing behind for the next. The fields they read meet in one conversion that
 * checks ranges and computes the seconds. Malformed text comes back as nullopt, and so does text
 * with anything left over after the date. The weekday must be a known name but is not compared
 * with the date.
 */
#include "http/http_date.h"

#include <array>
#include <chrono>

namespace quillmar::http {

namespace {

namespace chrono = std::chrono;

// Indexed by the weekday's C encoding (Sunday 0). The dates' short names are
// the first three letters. Written out rather than taken from strftime,
// whose names follow the locale.
constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr size_t SHORT_NAME = 3;
// Indexed by the month's number less one.
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs `v` below 100: the tens become a single character, so 7 gives "07" but 100 would give a
// character past '9'.
void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// A cursor over the text; every reader consumes exactly what it matches.
struct Cursor {
  std::string_view s;

  // On a mismatch nothing is consumed, which lets callers try alternatives in turn. Text shorter
  // than `lit` compares unequal, so it needs no length check.
  bool literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(size_t n) {
    // Checked before the loop indexes `s`. The cursor moves only after all `n` characters proved
    // to be digits.
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // The index of the first of `names` that the text starts with, each name
  // cut to its first `length` characters.
  template <size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names, size_t length = std::string_view::npos) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i].substr(0, length))) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }
};

// `month` counts from 0.
std::optional<int64_t> to_unix(int year, unsigned month, int day, int hour, int minute, int second) {
  // chrono counts months from 1. An impossible day such as 00 or 31 February is still constructed
  // here and is rejected by `ok()` below.
  const chrono::year_month_day date{chrono::year{year}, chrono::month{month + 1},
                                    chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is let through for leap seconds and carries over: 23:59:60 gives the same value as
  // 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const chrono::sys_seconds at =
      chrono::sys_days{date} + chrono::hours{hour} + chrono::minutes{minute} + chrono::seconds{second};
  return at.time_since_epoch().count();
}

// "08:49:37"
bool time_of_day(Cursor& c, int& h, int& m, int& s) {
  // Only the shape is checked here; 99 passes as an hour until `to_unix` refuses it. The outputs
  // are written only on success.
  auto hh = c.digits(2);
  if (!hh || !c.literal(":")) return false;
  auto mm = c.digits(2);
  if (!mm || !c.literal(":")) return false;
  auto ss = c.digits(2);
  if (!ss) return false;
  h = *hh;
  m = *mm;
  s = *ss;
  return true;
}

std::optional<int64_t> imf_fixdate(std::string_view text) {
  Cursor c{text};
  int h, mi, s;
  if (!c.name(DAY_NAMES, SHORT_NAME) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  auto month = c.name(MONTH_NAMES);
  if (!month || !c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
  return to_unix(*year, *month, *day, h, mi, s);
}

std::optional<int64_t> rfc850_date(std::string_view text) {
  Cursor c{text};
  int h, mi, s;
  if (!c.name(DAY_NAMES) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal("-")) return std::nullopt;
  auto month = c.name(MONTH_NAMES);
  if (!month || !c.literal("-")) return std::nullopt;
  auto yy = c.digits(2);
  if (!yy || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
  // Two-digit years pivot at 70: 69 becomes 2069, 70 becomes 1970.
  return to_unix(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, h, mi, s);
}

std::optional<int64_t> asctime_date(std::string_view text) {
  Cursor c{text};
  int h, mi, s;
  if (!c.name(DAY_NAMES, SHORT_NAME) || !c.literal(" ")) return std::nullopt;
  auto month = c.name(MONTH_NAMES);
  if (!month || !c.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // The separator is already consumed, so a second space means a day padded to two columns: "Nov
  // 6" takes one digit, "Nov 16" two.
  if (c.literal(" ")) {
    day = c.digits(1);
  } else {
    day = c.digits(2);
  }
  if (!day || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.s.empty()) return std::nullopt;
  return to_unix(*year, *month, *day, h, mi, s);
}

}  // namespace

std::string format_http_date(int64_t unix_seconds) {
  const chrono::sys_seconds at{chrono::seconds{unix_seconds}};
  // Floor rather than truncation keeps times before 1970 right: -1 falls on 31 December 1969 with
  // 86399 seconds left, 23:59:59, where truncation would leave a negative time of day.
  const chrono::sys_days day = chrono::floor<chrono::days>(at);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{at - day};
  std::string out;
  out.reserve(29);
  out += DAY_NAMES[chrono::weekday{day}.c_encoding()].substr(0, SHORT_NAME);
  out += ", ";
  append2(out, static_cast<unsigned>(date.day()));
  out += ' ';
  out += MONTH_NAMES[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  append2(out, static_cast<unsigned>(time.hours().count()));
  out += ':';
  append2(out, static_cast<unsigned>(time.minutes().count()));
  out += ':';
  append2(out, static_cast<unsigned>(time.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  // The order does not affect the result, since what follows the weekday's first three letters (a
  // comma, the rest of the name or a space) fits only one form.
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850_date(text)) return t;
  return asctime_date(text);
}

}  // namespace quillmar::http
