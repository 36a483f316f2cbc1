// The token level of the strict reader: strings, numbers, literals and the
// descriptions of values that are not of the expected type.
#include <charconv>
#include <cstdio>

#include "core/json_read.h"
#include "core/json_read_codes.h"
#include "core/json_utf8.h"
#include "core/json_write.h"
#include "core/number.h"
#include "core/text.h"

namespace quillmar::json {

using namespace read_codes;

namespace {

// Writes the shortest UTF-8 form of one code point: U+20AC becomes the bytes E2 82 AC. It checks
// no range itself and relies on parse_escape, which refuses unpaired surrogates and cannot form a
// value above U+10FFFF.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// ---- strings ----

bool Reader::decode_hex_escape(uint16_t& out) {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail(EofWhileParsingString, false);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = number::hex_digit(text_[index_]);
    // Consumed before the check, because a failure on a consumed byte is reported at that byte.
    ++index_;
    if (v < 0) return fail(InvalidEscape, false);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<uint16_t>(n);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return fail(EofWhileParsingString, false);
  switch (*c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(InvalidEscape, false);
  }
  uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  // A trailing surrogate cannot come first. With it refused here and the next test passing
  // everything outside the leading range, only a leading surrogate (d800 to dbff) gets beyond this
  // point.
  if (n >= 0xdc00 && n <= 0xdfff) return fail(LoneLeadingSurrogateInHexEscape, false);
  if (n < 0xd800 || n > 0xdbff) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : std::string_view("\\u")) {
    auto p = peek();
    if (!p) return fail(EofWhileParsingString, false);
    eat();
    if (*p != expected) return fail(UnexpectedEndOfHexEscape, false);
  }
  uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xdc00 || n2 > 0xdfff) return fail(LoneLeadingSurrogateInHexEscape, false);
  uint32_t cp = ((static_cast<uint32_t>(n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
  push_utf8(out, cp);
  return true;
}

// After the opening quote; leaves the reader after the closing one.
bool Reader::parse_str(std::string& out) {
  out.clear();
  // Start of the run of plain bytes not yet copied. Runs are appended whole at the closing quote
  // or at a backslash, and the start moves past each escape once it is decoded.
  size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
      // would pass for control characters below.
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(EofWhileParsingString, false);
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // UTF-8 is checked once over the whole decoded string, so a bad escape or control character
      // anywhere in it is reported before an invalid byte sequence. The closing quote is already
      // consumed by then.
      if (first_invalid_utf8(out)) return fail(InvalidUnicodeCodePoint, false);
      return true;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    ++index_;
    return fail(ControlCharacterWhileParsingString, false);
  }
}

// ---- numbers ----

// `start` is where the number's text begins (its "-" included).
bool Reader::number_from_token(size_t start, bool positive, uint64_t significand, bool integral, Number& out) {
  // Integers too long for 64 unsigned bits arrive with integral false, since their significand is
  // incomplete, and are converted from their text as floats.
  if (integral) {
    if (positive) {
      out.kind = Number::U64;
      out.u = significand;
    } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
      // "-0" and integers below the signed range read as floats.
      out.kind = Number::F64;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::I64;
      // Subtracting in unsigned arithmetic lets a significand of 2^63 become the smallest int64_t,
      // where negating a signed value would overflow.
      out.i = static_cast<int64_t>(0 - significand);
    }
    return true;
  }
  std::string_view token = text_.substr(start, index_ - start);
  double v = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    std::string_view t = token;
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    size_t e = t.find_first_of("eE");
    long exp = 0;
    if (e != std::string_view::npos) {
      std::string_view es = t.substr(e + 1);
      bool neg = !es.empty() && es.front() == '-';
      if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
      for (char c : es) {
        exp = exp * 10 + (c - '0');
        // Stops a long exponent from overflowing `exp`. The sign is applied after the loop, so the
        // cap works for both directions.
        if (exp > 100000) break;
      }
      if (neg) exp = -exp;
      t = t.substr(0, e);
    }
    size_t dot = t.find('.');
    std::string_view int_part = t.substr(0, dot);
    long magnitude;
    if (int_part != "0") {
      // The magnitude is the number of digits before the decimal point once the exponent is
      // applied. `1e400` gives 1 + 400 = 401 and is refused; `1e-400` gives -399 and reads as
      // zero.
      magnitude = static_cast<long>(int_part.size()) + exp;
    } else {
      std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
      size_t zeros = frac.find_first_not_of('0');
      // Below one, zeros after the point count against the exponent: `0.001e400` has two, so its
      // magnitude is -2 + 400 = 398, an overflow.
      magnitude = (zeros == std::string_view::npos ? -100000 : -static_cast<long>(zeros)) + exp;
    }
    if (magnitude > 0) return fail(NumberOutOfRange, false);
    v = positive ? 0.0 : -0.0;
  } else if (ec != std::errc()) {
    return fail(InvalidNumber, false);
  }
  out.kind = Number::F64;
  out.f = v;
  return true;
}

// At the first digit (a "-" already consumed when !positive).
bool Reader::parse_number(bool positive, Number& out) {
  // The token must include the "-", because from_chars takes the sign from the text. For a
  // negative number the caller must therefore have consumed the "-" just before this call.
  size_t start = positive ? index_ : index_ - 1;
  auto first = next_char();
  if (!first) return fail(EofWhileParsingValue, false);
  uint64_t significand = 0;
  bool overflowed = false;
  if (*first == '0') {
    auto p = peek();
    // A leading zero stands alone, so `01` is refused at the 1, which is only looked at.
    if (p && text::is_ascii_digit(*p)) return fail(InvalidNumber, true);
  } else if (*first >= '1' && *first <= '9') {
    significand = static_cast<uint64_t>(*first - '0');
    for (auto p = peek(); p && text::is_ascii_digit(*p); p = peek()) {
      auto digit = static_cast<uint64_t>(*p - '0');
      // Tests before multiplying, so the significand never wraps. With 1844674407370955161 read so
      // far, a 5 still fits and gives UINT64_MAX, while a 6 sets the flag. Later digits are still
      // eaten to complete the token.
      if (!overflowed && significand > (UINT64_MAX - digit) / 10) overflowed = true;
      if (!overflowed) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail(InvalidNumber, false);
  }
  bool integral = !overflowed;
  auto p = peek();
  if (p && *p == '.') {
    integral = false;
    eat();
    auto d = peek();
    if (!d) return fail(EofWhileParsingValue, true);
    if (!text::is_ascii_digit(*d)) return fail(InvalidNumber, true);
    while ((d = peek()) && text::is_ascii_digit(*d)) eat();
    p = peek();
  }
  if (p && (*p == 'e' || *p == 'E')) {
    integral = false;
    eat();
    auto s = peek();
    if (s && (*s == '+' || *s == '-')) eat();
    // Unlike the first fraction digit, this one is consumed before it is checked, so a wrong byte
    // is reported as consumed rather than as looked at.
    auto d = next_char();
    if (!d) return fail(EofWhileParsingValue, false);
    if (!text::is_ascii_digit(*d)) return fail(InvalidNumber, false);
    while ((d = peek()) && text::is_ascii_digit(*d)) eat();
  }
  return number_from_token(start, positive, significand, integral, out);
}

// ---- type mismatches ----

// Describes what stands at the reader's position and refuses it as not
// being `expected`. Scalars are consumed so that the error points past them.
bool Reader::invalid_type(std::string_view expected) {
  std::string unexpected;
  // At the end of the text the '\0' falls to the default case and fails as "expected value". The
  // scalar readers below test for the end first to give the EOF error instead.
  char c = peek().value_or('\0');
  switch (c) {
    case 'n':
      eat();
      // A broken literal such as `nul` is a syntax error and takes precedence over the type
      // mismatch.
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      unexpected = "string " + text::debug_quoted(s);
      break;
    }
    // Arrays and objects are named but not read. Syntax errors inside them come to light when
    // `read` passes the text to syntax_error after a data error.
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      if (c != '-' && !text::is_ascii_digit(c)) return fail(ExpectedSomeValue, true);
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      if (n.kind == Number::U64) unexpected = "integer `" + std::to_string(n.u) + "`";
      else if (n.kind == Number::I64) unexpected = "integer `" + std::to_string(n.i) + "`";
      else unexpected = "floating point `" + format_double(n.f) + "`";
    }
  }
  fail_data("invalid type: " + unexpected + ", expected " + std::string(expected));
  fix_position();
  return false;
}

// ---- scalar values ----

bool Reader::read(std::string& out) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c != '"') return invalid_type("a string");
  // parse_str starts after the opening quote.
  eat();
  return parse_str(out);
}

bool Reader::read(bool& out) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c == 't') {
    eat();
    // Set before the rest of the word is checked, so `out` means something only when the call
    // returns true.
    out = true;
    return parse_ident("rue");
  }
  if (*c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read(double& out) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c != '-' && !text::is_ascii_digit(*c)) return invalid_type("f64");
  bool positive = *c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  // Integers are accepted as doubles, and large ones may round: 9007199254740993 becomes
  // 9007199254740992.
  out = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
  return true;
}

bool Reader::read_signed(int64_t& out, int64_t min, int64_t max, std::string_view type_name) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c != '-' && !text::is_ascii_digit(*c)) return invalid_type(type_name);
  bool positive = *c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  const std::string expected(type_name);
  // The way a number is written decides, not its value: `5.0` and `1e3` are refused although they
  // are whole. So are `-0` and integers outside the 64-bit ranges, which number_from_token turned
  // into floats.
  if (n.kind == Number::F64) {
    fail_data("invalid type: floating point `" + format_double(n.f) + "`, expected " + expected);
  } else if (n.kind == Number::U64 && n.u > static_cast<uint64_t>(max)) {
    fail_data("invalid value: integer `" + std::to_string(n.u) + "`, expected " + expected);
  } else if (n.kind == Number::I64 && n.i < min) {
    fail_data("invalid value: integer `" + std::to_string(n.i) + "`, expected " + expected);
  } else {
    out = n.kind == Number::U64 ? static_cast<int64_t>(n.u) : n.i;
    return true;
  }
  fix_position();
  return false;
}

bool Reader::read_unsigned(uint64_t& out, uint64_t max, std::string_view type_name) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c != '-' && !text::is_ascii_digit(*c)) return invalid_type(type_name);
  bool positive = *c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  const std::string expected(type_name);
  if (n.kind == Number::F64) {
    fail_data("invalid type: floating point `" + format_double(n.f) + "`, expected " + expected);
  } else if (n.kind == Number::I64) {
    fail_data("invalid value: integer `" + std::to_string(n.i) + "`, expected " + expected);
  } else if (n.u > max) {
    fail_data("invalid value: integer `" + std::to_string(n.u) + "`, expected " + expected);
  } else {
    out = n.u;
    return true;
  }
  fix_position();
  return false;
}

bool Reader::take_null(bool& was_null) {
  was_null = false;
  // When no null comes next, only white space is consumed and the call still succeeds, even at the
  // end of the text. The read of the inner value that follows then reports what is wrong.
  auto c = parse_whitespace();
  if (c && *c == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    was_null = true;
  }
  return true;
}

}  // namespace quillmar::json
