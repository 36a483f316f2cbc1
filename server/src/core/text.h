// Unicode text helpers over UTF-8 strings (ICU underneath).
//
// "White space" is always the Unicode White_Space property. Pure functions,
// safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::text {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with invalid sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// True for a code point with the White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space; `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of White_Space, in order, none empty; `s`
// must be valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view s);

// True when `s` is empty or holds only White_Space.
bool is_blank(std::string_view s);

// Number of code points in valid UTF-8.
size_t code_point_count(std::string_view s);

// Full Unicode case mapping (root locale), e.g. "ß" upper-cases to "SS".
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Simple case folding, for case-insensitive comparison.
std::string fold_case(std::string_view s);

// Protocol text (header names, tokens): ASCII letters compared and lowered
// without regard to case; every other byte as it is.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// `s` in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\u{1b}"), as log fields and error messages quote text.
std::string debug_quoted(std::string_view s);

// `s` without leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view trim_blanks(std::string_view s);

// `s` with every "%XX" (two hex digits) replaced by its byte; a "%" without
// two hex digits after it stays as it is. With `plus_as_space`, "+" reads as
// a blank first (form encoding). The result may be any bytes.
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// '0' to '9' only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace quillmar::text
