// A compiled PCRE2 pattern for the file-name rules.
//
// The rules read `\s` as the Unicode White_Space property and `\b` as a
// boundary around word characters (letters, marks, decimal digits and
// connector punctuation). PCRE2 10.42 with UCP is close but not equal:
// its `\s` also takes U+180E and its `\w` takes every number (², Ⅻ) but no
// marks. `Pattern` therefore rewrites those two escapes into explicit
// classes before compiling; everything else (`(?i)` by Unicode simple case
// folding, `\d` as any decimal digit, `.` as anything but a line feed, `$`
// only at the very end) is PCRE2's own with UTF, UCP and DOLLAR_ENDONLY.
//
// A Pattern is immutable once built and shared read-only by every thread;
// each thread keeps its own match data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::parse {

class Pattern {
 public:
  // Compiles `source`; an invalid pattern is a programming error and aborts.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // One search result: byte ranges of the named groups in the subject.
  class Match {
   public:
    // The text of group `name`, or nothing when it took no part.
    std::optional<std::string_view> group(const char* name) const;

   private:
    friend class Pattern;
    const Pattern* pattern_ = nullptr;
    std::string_view subject_;
    const size_t* ovector_ = nullptr;  // the searching thread's match data
  };

  // The leftmost match in `subject` (valid UTF-8), or nothing. The Match
  // points into this thread's match data and is valid until its next search.
  std::optional<Match> search(std::string_view subject) const;

  bool matches(std::string_view subject) const { return search(subject).has_value(); }

  // `source` with `\s` and `\b` in the explicit forms described above.
  static std::string rewrite(std::string_view source);

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace quillmar::parse
