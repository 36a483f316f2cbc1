// Strict integer readers: no blanks, no trimming, nothing but the digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar::number {

// An optional "+" or "-", then one or more ASCII digits, within the signed
// 64-bit range; anything else gives nothing.
std::optional<int64_t> parse_i64(std::string_view s);

// An optional "+", then one or more ASCII digits, within the unsigned 64-bit range.
std::optional<uint64_t> parse_u64(std::string_view s);

// One or more ASCII digits only (no sign), within the unsigned 64-bit range.
std::optional<uint64_t> parse_digits(std::string_view s);

// The value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Saturating arithmetic for values that come from outside.
int64_t saturating_add(int64_t a, int64_t b);
int64_t saturating_mul(int64_t a, int64_t b);

// A double converted to int64 without undefined behaviour: NaN gives 0, values
// beyond the range give the nearest bound.
int64_t clamp_to_i64(double v);

}  // namespace quillmar::number
