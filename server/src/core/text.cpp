/*
 * Walks UTF-8 text by byte or by code point and gives back either views into the caller's text or
 * new strings. Trimming and splitting return views, so the text must outlive them. The Unicode
 * trimming, splitting and blank tests share one property check, while the ASCII helpers leave
 * bytes from 0x80 up alone. Case mapping goes through ICU's UTF-16 strings and back. Nothing is
 * kept between calls.
 */
#include "core/text.h"

#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/number.h"

namespace quillmar::text {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  // ICU's macros index with int32_t, so a longer text is refused before the walk uses the narrowed
  // n.
  if (s.size() > INT32_MAX) return false;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // The UTF-8 bytes of U+FFFD. U8_NEXT has already moved i past the ill-formed sequence, so
      // the loop goes on behind it.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // begin moves only after a white space character is confirmed, so it stays on the first byte
    // of the text to keep.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Steps back over a whole character, so a multi-byte space such as U+3000 is dropped entire.
    // Text of nothing but white space never gets here: begin has reached n, and the result is
    // empty.
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int32_t start = -1;  // where the current piece began, or -1 between pieces
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An ill-formed byte gives a negative c and counts as part of a piece.
    bool space = c >= 0 && is_white_space(static_cast<char32_t>(c));
    if (space && start >= 0) {
      pieces.push_back(s.substr(start, at - start));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  // The last piece has no space after it to close it. For "a  b", "a" is pushed at the first
  // space, the second space finds start at -1 and does nothing, and "b" is pushed here.
  if (start >= 0) pieces.push_back(s.substr(start));
  return pieces;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

size_t code_point_count(std::string_view s) {
  size_t count = 0;
  for (unsigned char ch : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts once, for
    // its C3.
    if ((ch & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

std::string to_std(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString from_std(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string to_lower(std::string_view s) {
  auto u = from_std(s);
  // The root locale keeps the result independent of the host's language; under Turkish rules "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  return to_std(u);
}

std::string to_upper(std::string_view s) {
  auto u = from_std(s);
  u.toUpper(icu::Locale::getRoot());
  return to_std(u);
}

std::string fold_case(std::string_view s) {
  auto u = from_std(s);
  // Folding can change the length: "ß" becomes "ss".
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_std(u);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // C1 control characters (U+0080 to U+009F).
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = number::hex_digit(s[i + 1]);
      const int lo = number::hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Appended directly, so a decoded "%2B" stays "+" even with plus_as_space, and "%2541"
        // gives "%41" without being decoded again.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_as_space && c == '+' ? ' ' : c;
  }
  return out;
}

}  // namespace quillmar::text
