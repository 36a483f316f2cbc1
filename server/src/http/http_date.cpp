#include "http/http_date.h"

#include <array>

namespace quillmar::http {

namespace {

constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A cursor over the text; every reader consumes exactly what it matches.
struct Cursor {
  std::string_view s;

  bool literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  std::optional<int> digits(size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
};

std::optional<int64_t> to_unix(int64_t year, int month, int day, int hour, int minute, int second) {
  static constexpr std::array<int, 12> LENGTHS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int length = LENGTHS[month] + (month == 1 && is_leap(year) ? 1 : 0);
  if (day < 1 || day > length || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// "08:49:37"
bool time_of_day(Cursor& c, int& h, int& m, int& s) {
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
  if (!c.name(DAYS) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal(" ")) return std::nullopt;
  auto month = c.name(MONTHS);
  if (!month || !c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
  return to_unix(*year, *month, *day, h, mi, s);
}

std::optional<int64_t> rfc850_date(std::string_view text) {
  Cursor c{text};
  int h, mi, s;
  if (!c.name(LONG_DAYS) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal("-")) return std::nullopt;
  auto month = c.name(MONTHS);
  if (!month || !c.literal("-")) return std::nullopt;
  auto yy = c.digits(2);
  if (!yy || !c.literal(" ") || !time_of_day(c, h, mi, s) || !c.literal(" GMT") || !c.s.empty()) return std::nullopt;
  return to_unix(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, h, mi, s);
}

std::optional<int64_t> asctime_date(std::string_view text) {
  Cursor c{text};
  int h, mi, s;
  if (!c.name(DAYS) || !c.literal(" ")) return std::nullopt;
  auto month = c.name(MONTHS);
  if (!month || !c.literal(" ")) return std::nullopt;
  std::optional<int> day;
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

std::optional<int64_t> parse_http_date(std::string_view text) {
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850_date(text)) return t;
  return asctime_date(text);
}

}  // namespace quillmar::http
