/*
 * Picks the starting byte out of a `range` header, falling back to 0.
 */
#include "playback/range_start.h"

#include <string_view>

#include "core/number.h"
#include "core/text.h"

namespace quillmar::playback {

uint64_t parse_range(const std::optional<std::string>& header) {
  static constexpr std::string_view UNIT = "bytes=";
  if (!header || header->size() < UNIT.size() || std::string_view(*header).substr(0, UNIT.size()) != UNIT) return 0;
  std::string_view rest = std::string_view(*header).substr(UNIT.size());
  // "bytes=100-200,300-" gives "100"; "bytes=-500" gives an empty text, which ends as 0. Without
  // either mark the whole rest is taken.
  std::string_view start = text::trim_blanks(rest.substr(0, rest.find_first_of(",-")));
  return number::parse_u64(start).value_or(0);
}

}  // namespace quillmar::playback
