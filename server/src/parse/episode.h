// Show, season and episode from an episode file's path.
//
//   parse_episode("/tv/Breaking Bad/Season 1/Breaking.Bad.S01E02.720p.mkv", "/tv")
//     -> {"Breaking Bad", 1, 2}
//
// The first folder below the library folder names the show unless it is a
// season folder ("Season 2", "S1", "Specials"); otherwise the text before
// the episode mark does. Deeper folders are never looked at.
//
// Pure functions; the two patterns are compiled on first use and shared
// read-only by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parse/pattern.h"

namespace quillmar::parse {

// The episode mark: s01e02 (separators allowed between the parts) or 1x02
// as a whole word; `pre` is the candidate show title before it.
inline constexpr std::string_view EPISODE_PATTERN =
    R"((?i)(?P<pre>.*?)[\s._\-]*(?:s(?P<s1>\d{1,2})[\s._\-]*e(?P<e1>\d{1,3})|\b(?P<s2>\d{1,2})x(?P<e2>\d{2,3})\b))";

// A folder that holds one season, or the specials.
inline constexpr std::string_view SEASON_FOLDER_PATTERN = R"((?i)^(season|series|s)[\s._\-]*\d+$|^specials$)";

// The compiled patterns.
const Pattern& episode_pattern();
const Pattern& season_folder_pattern();

struct Episode {
  std::string show_title;  // never empty
  int32_t season = 0;
  int32_t episode = 0;
  bool operator==(const Episode&) const = default;
};

// The first component of a path relative to a library folder, when the path
// has at least two components (a file directly in the library folder has no
// top folder). Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> top_folder(std::string_view relative_path);

// The show, season and episode of `file_path` in the library at
// `library_path`, or nothing: no episode mark, digits outside ASCII in the
// mark, a stem that is not UTF-8 or no show title.
std::optional<Episode> parse_episode(std::string_view file_path, std::string_view library_path);

}  // namespace quillmar::parse
