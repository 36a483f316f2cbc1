// Display titles and release years from file and folder names.
//
//   clean_title("The_Matrix..Reloaded - ")  -> "The Matrix Reloaded"
//   parse_title_year("Blade Runner 2049 (2017)") -> {"Blade Runner 2049", 2017}
//
// Pure functions over UTF-8 text (invalid bytes read as U+FFFD); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::parse {

// "_" and "." become spaces, runs of Unicode white space become one space,
// and "-" and spaces are trimmed from both ends (inner hyphens stay).
std::string clean_title(std::string_view text);

struct TitleYear {
  std::string title;  // may be empty
  std::optional<int32_t> year;
  bool operator==(const TitleYear&) const = default;
};

// A year is four ASCII digits beginning 19 or 20, never at the very start,
// after one of ` ()-.[]_`, followed by the end or one of ` ()-.[]_`, with
// something left of it once cleaned. A year in parentheses beats any bare
// year; otherwise the last one wins. The title is what stands before the
// year, trimmed of ` ()-.[]_` and cleaned; without a year it is the whole
// text cleaned.
TitleYear parse_title_year(std::string_view text);

}  // namespace quillmar::parse
