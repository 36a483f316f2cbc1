#include "parse/title.h"

#include <unicode/utf8.h>

#include "core/text.h"

namespace quillmar::parse {

namespace {

// Characters that may stand before a year, and that trim a title's end.
bool in_before_set(char c) {
  switch (c) {
    case ' ':
    case '(':
    case ')':
    case '-':
    case '.':
    case '[':
    case ']':
    case '_': return true;
    default: return false;
  }
}

// Characters that may follow a year: the before set without ")", which is
// accepted too and closes a parenthesised year.
bool in_after_set(char c) { return c != ')' && in_before_set(c); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string clean_title(std::string_view text) {
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::to_utf8_lossy(text);
  std::string joined;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c == '_' || c == '.' || text::is_white_space(static_cast<char32_t>(c))) {
      flush();
    } else {
      piece.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  flush();
  size_t b = 0;
  size_t e = joined.size();
  while (b < e && (joined[b] == '-' || joined[b] == ' ')) ++b;
  while (e > b && (joined[e - 1] == '-' || joined[e - 1] == ' ')) --e;
  return joined.substr(b, e - b);
}

TitleYear parse_title_year(std::string_view input) {
  // Every character the rules look at is ASCII, and in UTF-8 an ASCII byte is
  // always a whole character, so byte positions stand in for character
  // positions here.
  const std::string text = text::is_valid_utf8(input) ? std::string(input) : text::to_utf8_lossy(input);
  const size_t n = text.size();

  // The text before position i cleans to something exactly when it holds a
  // character other than white space, "_", "." and "-".
  size_t first_kept = n;
  {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    for (int32_t i = 0; i < static_cast<int32_t>(n);) {
      const int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(s, i, static_cast<int32_t>(n), c);
      if (c != '_' && c != '.' && c != '-' && !text::is_white_space(static_cast<char32_t>(c))) {
        first_kept = static_cast<size_t>(start);
        break;
      }
    }
  }

  std::optional<size_t> best;
  bool best_parenthesised = false;
  for (size_t i = 1; i + 4 <= n; ++i) {
    if (!(text[i] == '1' && text[i + 1] == '9') && !(text[i] == '2' && text[i + 1] == '0')) continue;
    if (!is_ascii_digit(text[i + 2]) || !is_ascii_digit(text[i + 3])) continue;
    if (!in_before_set(text[i - 1])) continue;
    const bool at_end = i + 4 == n;
    if (!at_end && !in_after_set(text[i + 4]) && text[i + 4] != ')') continue;
    if (first_kept >= i) continue;
    const bool parenthesised = text[i - 1] == '(' && !at_end && text[i + 4] == ')';
    if (parenthesised || !best_parenthesised) {
      best = i;
      best_parenthesised = parenthesised;
    }
  }

  if (!best) return TitleYear{clean_title(text), std::nullopt};
  size_t end = *best;
  while (end > 0 && in_before_set(text[end - 1])) --end;
  const int32_t year = (text[*best] - '0') * 1000 + (text[*best + 1] - '0') * 100 + (text[*best + 2] - '0') * 10 +
                       (text[*best + 3] - '0');
  return TitleYear{clean_title(std::string_view(text).substr(0, end)), year};
}

}  // namespace quillmar::parse
