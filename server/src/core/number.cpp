/*
 * Reads decimal text into 64-bit integers, and does arithmetic that stops at the range's bounds
 * instead of wrapping. The signed and unsigned readers strip at most one sign and leave the rest
 * to parse_digits, so "+-5" and a lone "+" are refused.
 */
#include "core/number.h"

#include <cmath>
#include <limits>

namespace quillmar::number {

std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap: with v at 1844674407370955161 a final
    // 5 fits and a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits(s);
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parse_digits(s);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > max_pos + 1) return std::nullopt;
    // 2^63 has no positive int64_t form, so it can't go through the cast and negation below.
    if (*magnitude == max_pos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > max_pos) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both signs agree, so b's sign tells the direction.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

int64_t clamp_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double while the int64_t maximum isn't, hence >= here but < for the lower
  // bound.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace quillmar::number
