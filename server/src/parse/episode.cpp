/*
 * Takes the numbers from the file name and the show from the top folder or the text before the
 * mark. The stem is searched first, and without a usable mark no folder is looked at; the library
 * path matters only for choosing the title.
 */
#include "parse/episode.h"

#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "parse/title.h"

namespace quillmar::parse {

namespace {

// Digits that `\d` accepted, read only when they are ASCII.
std::optional<int32_t> ascii_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');  // at most three digits
  }
  return v;
}

}  // namespace

const Pattern& episode_pattern() {
  static const Pattern p(EPISODE_PATTERN);
  return p;
}

const Pattern& season_folder_pattern() {
  static const Pattern p(SEASON_FOLDER_PATTERN);
  return p;
}

std::optional<std::string> top_folder(std::string_view relative_path) {
  auto parts = path::components(relative_path);
  if (parts.size() < 2) return std::nullopt;
  return text::to_utf8_lossy(parts.front());
}

std::optional<Episode> parse_episode(std::string_view file_path, std::string_view library_path) {
  const auto file_parts = path::components(file_path);
  if (file_parts.empty()) return std::nullopt;
  const std::string_view name = file_parts.back();
  if (name == "/" || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A dot in first place starts no extension, so ".S01E02" stays whole.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (!text::is_valid_utf8(stem)) return std::nullopt;

  const auto match = episode_pattern().search(stem);
  if (!match) return std::nullopt;
  // One alternative of the pattern fills s1 and e1, the other s2 and e2: "1x02" leaves the first
  // pair unset.
  auto season_text = match->group("s1");
  if (!season_text) season_text = match->group("s2");
  auto episode_text = match->group("e1");
  if (!episode_text) episode_text = match->group("e2");
  const auto season = ascii_number(season_text.value_or(""));
  const auto episode = ascii_number(episode_text.value_or(""));
  if (!season || !episode) return std::nullopt;
  // Read before another pattern runs: a match reads its groups from match data that the thread's
  // next search overwrites.
  const std::string pre(match->group("pre").value_or(""));

  std::optional<std::string> top;
  const auto library_parts = path::components(library_path);
  // Compared by component, so "/tv" is no prefix of "/tvshows/a.mkv"; the size test keeps
  // std::equal within `file_parts`. A file outside the library gets no top folder, and its title
  // comes from `pre`.
  if (library_parts.size() <= file_parts.size() &&
      std::equal(library_parts.begin(), library_parts.end(), file_parts.begin())) {
    std::string rest;
    for (size_t i = library_parts.size(); i < file_parts.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += file_parts[i];
    }
    top = top_folder(rest);
  }

  std::string show;
  if (top && !season_folder_pattern().matches(*top)) {
    show = parse_title_year(*top).title;
  } else {
    show = parse_title_year(pre).title;
  }
  // A folder name that yields no title is not replaced by `pre`.
  if (show.empty()) return std::nullopt;
  return Episode{std::move(show), *season, *episode};
}

}  // namespace quillmar::parse
